/*
 * Turns JSON values into text in one output string, either compact or indented. Scalars and
 * opening brackets go through before_value(), which places commas and line breaks from a stack
 * holding one count per open container. Both value() overloads walk a tree recursively and drive
 * the same begin, key and end calls a caller could make by hand, so layout is decided in one
 * place. Strings pass through write_string(), which copies plain ASCII straight out and validates
 * or repairs UTF-8 before escaping the rest.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/node.hpp"
#include "json/string_words.hpp"
#include "util/utf8.hpp"

namespace vexa::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Copies unescaped stretches whole: `run` marks the first byte not yet written, and text is
// appended only when an escape interrupts it or the input ends. For "ab\ncd" the newline at index
// 2 flushes "ab", writes the two-character escape and sets `run` to 3, so the last append writes
// "cd".
void escape_into(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes that need no escape at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A hit only means the word may hold such a byte, so the code below tests one byte and then
      // the word check resumes one byte further on. memcpy makes these unaligned reads legal.
      if (may_need_escape(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    char buf[7];
    if (c == '"') rep = "\\\"";
    else if (c == '\\') rep = "\\\\";
    else if (c < 0x20) {
      switch (c) {
        case '\b': rep = "\\b"; break;
        case '\t': rep = "\\t"; break;
        case '\n': rep = "\\n"; break;
        case '\f': rep = "\\f"; break;
        case '\r': rep = "\\r"; break;
        default:
          buf[0] = '\\';
          buf[1] = 'u';
          buf[2] = '0';
          buf[3] = '0';
          buf[4] = kHex[c >> 4];
          buf[5] = kHex[c & 15];
          buf[6] = 0;
          rep = buf;
      }
    } else {
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append(rep);
    run = i + 1;
  }
  out.append(s.substr(run));
}
}  // namespace

void write_string(std::string& out, std::string_view s) {
  // A long string is most of the text it goes into: room for it, some escapes and what
  // closes it is made at once, so the text is not copied again by the next doubling.
  constexpr std::size_t kLong = 64 * 1024;
  // The two extra bytes are the quotes. For 65536 bytes going into an empty string, need is 65538
  // and the reservation is 65538 + 4096 + 256 = 69890.
  if (std::size_t need = out.size() + s.size() + 2; s.size() >= kLong && need > out.capacity())
    out.reserve(need + s.size() / 16 + 256);
  out += '"';
  // Most strings are plain ASCII: their bytes go out as they are, checked in one pass.
  std::size_t plain = 0;
  for (std::uint64_t w; plain + 8 <= s.size(); plain += 8) {
    std::memcpy(&w, s.data() + plain, 8);
    // The high-bit mask stops at the first word with a non-ASCII byte, because such text must be
    // validated before it is written.
    if ((w & 0x8080808080808080u) != 0 || may_need_escape(w)) break;
  }
  out.append(s.substr(0, plain));
  // What follows an ASCII prefix is valid exactly when the whole string is; a short tail
  // of plain ASCII goes out as it is too.
  std::string_view rest = s.substr(plain);
  auto plain_ascii = [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  };
  if (rest.size() < 8 && std::all_of(rest.begin(), rest.end(), plain_ascii)) {
    out.append(rest);
  } else if (is_valid_utf8(rest)) {
    escape_into(out, rest);
  } else {
    escape_into(out, sanitize_utf8(rest));
  }
  out += '"';
}

std::string format_float(double v) {
  if (!std::isfinite(v)) return "null";
  // Zero is below the fixed range and would otherwise come out in exponent form; the sign bit
  // keeps -0.0 distinct.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  double a = std::fabs(v);
  char buf[64];
  if (a >= 1e-5 && a < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Shortest fixed form writes 3.0 as "3"; the suffix keeps it a floating-point number for
    // whoever reads it back.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1.5e-07" -> "1.5e-7", "1e+20" -> "1e20"
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string ex = s.substr(e + 1);
  bool neg = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
  // Strips the exponent's zero padding: "-07" has already lost its sign to `neg`, and "07" becomes
  // "7".
  auto nz = ex.find_first_not_of('0');
  ex = nz == std::string::npos ? "0" : ex.substr(nz);
  return mant + "e" + (neg ? "-" : "") + ex;
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Must run once before each value or key. A value right after a key only clears the flag, since
// the key already took the comma and the count. At top level nothing is written. In a container,
// the first element raises the count from 0 to 1 without a comma, and later ones get one.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) newline_indent(counts_.size());
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::end_object() {
  // Needs an open container, as back() on an empty stack is undefined. The count is popped before
  // indenting so that the bracket lines up with the line that opened it.
  bool any = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && any) newline_indent(counts_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::end_array() {
  bool any = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && any) newline_indent(counts_.size());
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Set only after before_value() has run for the key itself, so that the next value follows the
  // colon directly.
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  before_value();
  // 24 bytes are enough: the longest 64-bit value, sign included, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
  out_ += format_float(v);
}

void Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
}

// Compact mode appends the text unchecked, so it must already be one valid JSON value. Pretty mode
// parses it to lay it out again, and text that fails to parse becomes null. That branch leaves
// before_value() to null() and value(); calling it here too would count the element twice.
void Writer::raw(std::string_view json) {
  if (!pretty_) {
    before_value();
    out_.append(json);
    return;
  }
  auto doc = parse(json, Mode::Text);
  if (!doc) {
    null();
    return;
  }
  value(doc->root);
}

void Writer::value(const Node& v) {
  switch (v.kind) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.b); break;
    case Kind::UInt: uinteger(v.u); break;
    case Kind::Int: integer(v.i); break;
    case Kind::Float: number(v.d); break;
    case Kind::String: string(v.s); break;
    case Kind::Array:
      begin_array();
      for (const auto& c : v.items) value(c);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        // Keys and values sit in parallel lists: members[i] names items[i].
        key(v.members[i].key);
        value(v.items[i]);
      }
      end_object();
      break;
  }
}

void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: null(); break;
    case T::boolean: boolean(v.get<bool>()); break;
    case T::number_unsigned: uinteger(v.get<std::uint64_t>()); break;
    case T::number_integer: integer(v.get<std::int64_t>()); break;
    case T::number_float: number(v.get<double>()); break;
    case T::string: string(v.get_ref<const std::string&>()); break;
    // JSON has no binary type, so such a value is written as null.
    case T::binary: null(); break;
    case T::array:
      begin_array();
      for (const auto& c : v) value(c);
      end_array();
      break;
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
  }
}

std::string to_compact(const nlohmann::json& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}

std::string to_pretty(const nlohmann::json& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

}  // namespace vexa::json
