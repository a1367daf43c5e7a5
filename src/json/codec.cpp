/*
 * Reads Node trees into C++ values by way of descriptor tables, words the error messages, and
 * converts between Node and nlohmann::json. The header's templates hand over a table and an
 * untyped pointer to the target, and the record functions here call back through the table's
 * function pointers to read or write a member. Settings travel down in a Ctx, which the record
 * readers copy before changing, so the caller's own Ctx keeps its container. Readers report a
 * problem by throwing ReadError, which can leave the target partly filled. For text input,
 * finish_error then works out the position to append; conversion from nlohmann::json reports
 * through Status instead.
 */
#include "json/codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "util/utf8.hpp"

namespace vexa::json {

namespace {

void append_escaped_debug(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 16) out += hex[c >> 4];
      out += hex[c & 15];
      out += '}';
      continue;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F
      unsigned cp = static_cast<unsigned char>(s[i + 1]);
      out += "\\u{";
      out += hex[cp >> 4];
      out += hex[cp & 15];
      out += '}';
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string unexpected(const Node& n, const Ctx& c) {
  // The check comes before the switch so that neither the value nor its kind reaches a message.
  // Null is still named.
  if (c.secret && n.kind != Kind::Null) return "a value that is not shown";
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Kind::Float: return "floating point `" + format_float(n.d) + "`";
    case Kind::String: {
      // A long value is cut: a message is read whole, and the value may be megabytes.
      constexpr std::size_t kQuoted = 200;
      // Counts characters but cuts at a byte index: a lead byte is taken together with its
      // continuation bytes, so the cut never falls inside a character. A string of 250 ASCII
      // letters shows 200 of them and then the total of 250; one of exactly 200 is shown whole,
      // with no suffix.
      std::size_t cut = 0, chars = 0;
      while (cut < n.s.size() && chars < kQuoted) {
        ++cut;
        while (cut < n.s.size() && (static_cast<unsigned char>(n.s[cut]) & 0xC0) == 0x80) ++cut;
        ++chars;
      }
      std::string s = "string \"";
      append_escaped_debug(s, std::string_view(n.s).substr(0, cut));
      s += '"';
      if (cut < n.s.size()) s += "… (" + std::to_string(utf8_length(n.s)) + " characters)";
      return s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// No names give an empty string, so callers that can meet an empty table word that case themselves
// before calling.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else if (names.size() > 2) {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// Leaves `locate` at its default, the offset itself. Problems that need another position throw
// their own ReadError (raise_surplus) or have it rewritten on the way out (defer).
void raise(std::string message, std::uint32_t offset) { throw ReadError{std::move(message), offset}; }

void raise_invalid_type(const Node& n, const Ctx& c, std::string_view expected) {
  raise("invalid type: " + unexpected(n, c) + ", expected " + std::string(expected), n.end);
}

// For a value of an acceptable kind that is out of range or malformed; a wrong kind goes to
// raise_invalid_type.
void raise_invalid_value(const Node& n, const Ctx& c, std::string_view expected) {
  raise("invalid value: " + unexpected(n, c) + ", expected " + std::string(expected), n.end);
}

void raise_unknown_variant(std::string_view value, std::span<const std::string_view> names, std::uint32_t offset) {
  std::string msg = "unknown variant `" + std::string(value) + "`, ";
  msg += names.empty() ? std::string("there are no variants") : "expected " + name_list(names);
  raise(std::move(msg), offset);
}

void Codec<std::string>::read(const Node& n, Ctx& c, std::string& out) {
  if (n.kind != Kind::String) raise_invalid_type(n, c, expecting);
  // Only set for a tree that is not const (see from_text).
  if (c.take_strings) out = std::move(const_cast<Node&>(n).s);
  else out = n.s;
}

void Codec<bool>::read(const Node& n, Ctx& c, bool& out) {
  if (n.kind != Kind::Bool) raise_invalid_type(n, c, expecting);
  out = n.b;
}

// `max` is the limit of the target type, which lets the caller narrow `out` without loss. With a
// limit of 255, 300 is an invalid value, while 3.0 is an invalid type, because floats are not
// accepted even when whole.
void read_unsigned(const Node& n, Ctx& c, std::uint64_t max, const char* name, std::uint64_t& out) {
  if (n.kind == Kind::UInt) {
    if (n.u > max) raise_invalid_value(n, c, name);
    out = n.u;
    return;
  }
  // Anything but zero is refused here, positive numbers included, so a tree must hold non-negative
  // integers as UInt, as fill_node does.
  if (n.kind == Kind::Int) {
    // "-0" is zero.
    if (n.i == 0) {
      out = 0;
      return;
    }
    raise_invalid_value(n, c, name);
  }
  raise_invalid_type(n, c, name);
}

void read_signed(const Node& n, Ctx& c, std::int64_t min, std::int64_t max, const char* name, std::int64_t& out) {
  if (n.kind == Kind::UInt) {
    // Compared as unsigned, before the cast: `max` is never negative, and a value that passes is
    // sure to fit in int64.
    if (n.u > static_cast<std::uint64_t>(max)) raise_invalid_value(n, c, name);
    out = static_cast<std::int64_t>(n.u);
    return;
  }
  if (n.kind == Kind::Int) {
    if (n.i < min || n.i > max) raise_invalid_value(n, c, name);
    out = n.i;
    return;
  }
  raise_invalid_type(n, c, name);
}

// Integers are accepted and widened. Beyond 2^53 they may round: 9007199254740993 reads as
// 9007199254740992.
void read_float(const Node& n, Ctx& c, double& out) {
  switch (n.kind) {
    case Kind::Float: out = n.d; return;
    case Kind::UInt: out = static_cast<double>(n.u); return;
    case Kind::Int: out = static_cast<double>(n.i); return;
    default: raise_invalid_type(n, c, "f64");
  }
}

// Accepts any kind, so it raises nothing itself. Strings are copied even when `take_strings` is
// set.
void Codec<nlohmann::json>::read(const Node& n, Ctx&, nlohmann::json& out) { out = node_to_json(n); }

void Codec<std::filesystem::path>::read(const Node& n, Ctx& c, std::filesystem::path& out) {
  if (n.kind != Kind::String) raise_invalid_type(n, c, expecting);
  out = std::filesystem::path(n.s);
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
  // Paths are written as text; bytes that are not UTF-8 come out replaced.
  w.string(v.native());
}

// Accepts "name" or {"name": null} and stores the position of the name in `names`, which the
// caller casts to the enumeration. `out` is written only on a match.
void read_enum_index(const Node& n, Ctx& c, std::span<const std::string_view> names, std::size_t& out) {
  auto match = [&](const std::string& s, std::uint32_t offset) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) {
        out = i;
        return;
      }
    raise_unknown_variant(s, names, offset);
  };
  if (n.kind == Kind::String) {
    match(n.s, n.end);
    return;
  }
  // Buffered content is no longer text: it takes the value-form messages.
  const bool text = c.mode == Mode::Text && !c.buffered;
  if (n.kind == Kind::Object) {
    if (n.members.size() != 1) {
      if (text) raise("expected value", n.end);
      raise("invalid value: map, expected map with a single key", n.end);
    }
    // The name is checked before its content, so {"nope": 5} reports the unknown variant and not
    // the 5.
    match(n.members[0].key, n.members[0].key_end);
    const Node& unit = n.items[0];
    if (unit.kind == Kind::Null) return;
    if (c.buffered && unit.kind == Kind::Object && unit.members.empty()) return;
    raise_invalid_type(unit, c, "unit");
    return;
  }
  if (text) raise("expected value", n.end);
  raise_invalid_type(n, c, "string or map");
}

// In an object the tag may stand anywhere; in an array it must be element 0, which is why the
// variant's own members are read from index 1.
std::size_t take_tag(const Node& n, Ctx& c, std::string_view enum_name, std::string_view tag_key,
                     std::span<const std::string_view> tags) {
  auto tag_value = [&](const Node& v) -> std::size_t {
    if (v.kind != Kind::String) raise_invalid_type(v, c, "variant identifier");
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (tags[i] == v.s) return i;
    raise_unknown_variant(v.s, tags, v.end);
  };
  if (n.kind == Kind::Object) {
    const Node* found = nullptr;
    std::size_t idx = 0;
    // The loop goes on after a match to catch a second tag. The first tag is resolved at once, so
    // an unknown variant is reported ahead of a later duplicate.
    for (std::size_t m = 0; m < n.members.size(); ++m) {
      if (n.members[m].key != tag_key) continue;
      if (found) raise("duplicate field `" + std::string(tag_key) + "`", n.members[m].key_end);
      found = &n.items[m];
      idx = tag_value(*found);
    }
    if (!found) raise("missing field `" + std::string(tag_key) + "`", n.end);
    return idx;
  }
  if (n.kind == Kind::Array) {
    if (n.items.empty()) raise("missing field `" + std::string(tag_key) + "`", n.end);
    return tag_value(n.items[0]);
  }
  raise_invalid_type(n, c, "internally tagged enum " + std::string(enum_name));
}

namespace detail {

// `members` and `items` run in parallel: entry i of one holds the key for entry i of the other.
std::uint32_t key_offset(const Node& obj, std::size_t i) { return obj.members[i].key_end; }

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

std::string elements_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

std::string variant_display(std::string_view enum_name, std::string_view alt_name) {
  return "variant " + std::string(enum_name) + "::" + std::string(alt_name);
}

// Requires more than `first + members` elements. `first` is the number of leading elements that
// are not members, 1 when a tag leads. For ["t",1,2,3] with two members, the buffered message
// gives length 3 and expects 2.
void raise_surplus(const Node& n, const Ctx& c, std::size_t first, std::size_t members) {
  const std::size_t given = n.items.size() - first;
  if (c.buffered) {
    raise("invalid length " + std::to_string(given) + ", expected " + std::to_string(members) +
              (members == 1 ? " element in sequence" : " elements in sequence"),
          n.end);
  }
  if (c.mode == Mode::Text) {
    // Reported on the first byte of the first element too many.
    std::uint32_t prev = first + members > 0 ? n.items[first + members - 1].end : n.end;
    // Thrown directly because raise cannot set `locate`. The offset is the end of the last element
    // that was accepted, and finish_error walks on from there.
    throw ReadError{"trailing characters", prev, Locate::NextElement};
  }
  raise("invalid length " + std::to_string(given) + ", expected fewer elements in array", n.end);
}

// Keeps the message and replaces the position. With nested tagged values the outer catch runs
// later and overwrites what the inner one set.
void defer(ReadError& e, const Node& n, const Ctx& c) {
  e.offset = n.end;
  e.locate = c.container == Container::Object  ? Locate::CloseObject
             : c.container == Container::Array ? Locate::CloseArray
                                               : Locate::At;
}

}  // namespace detail

// `out` must point to the record type that `d` was built from. Members are read in input order, so
// the first bad one in the input is reported, and absent members are looked at only once the whole
// object has been read.
void read_record_object(const RecordReader& d, const Node& n, Ctx& c, void* out, std::string_view skip_key) {
  const std::size_t count = d.fields.size();
  // Which members were read; on the stack unless the record is large.
  std::array<bool, 32> seen_small{};
  std::vector<char> seen_large;
  if (count > seen_small.size()) seen_large.resize(count);
  auto seen = [&](std::size_t k) -> bool { return count > seen_small.size() ? seen_large[k] != 0 : seen_small[k]; };
  auto mark = [&](std::size_t k) {
    if (count > seen_small.size()) seen_large[k] = 1;
    else seen_small[k] = true;
  };
  // A copy, because `c` still describes what holds this record, and the caller goes on using it.
  Ctx mc = c;
  mc.container = Container::Object;
  for (std::size_t m = 0; m < n.members.size(); ++m) {
    const std::string& key = n.members[m].key;
    if (!skip_key.empty() && key == skip_key) continue;
    // `count` stands for "not found", as valid indices end at count - 1.
    std::size_t idx = count;
    for (std::size_t k = 0; k < count; ++k)
      if (d.keys[k] == key) {
        idx = k;
        break;
      }
    if (idx == count) {
      if (d.closed) {
        std::string msg = "unknown field `" + key + "`, ";
        msg += count == 0 ? std::string("there are no fields") : "expected " + name_list(d.keys);
        raise(std::move(msg), detail::key_offset(n, m));
      }
      continue;
    }
    // Checked before reading, so a repeated member never overwrites the first. Repeats of unknown
    // members in an open record are skipped unnoticed.
    if (seen(idx)) raise("duplicate field `" + key + "`", detail::key_offset(n, m));
    mark(idx);
    d.fields[idx].read(n.items[m], mc, out);
  }
  // Runs in declaration order: with two required members absent, the one declared first is named.
  for (std::size_t k = 0; k < count; ++k) {
    if (seen(k)) continue;
    const FieldReader& f = d.fields[k];
    if (f.absent == Absent::Required) raise("missing field `" + std::string(f.key) + "`", n.end);
    f.settle(out);
  }
}

// Members are matched by position in the table, so reordering a record's fields changes its array
// form. `first` must not exceed the number of elements or the subtraction wraps; for tagged values
// take_tag ensures this by refusing an empty array.
void read_record_array(const RecordReader& d, const Node& n, Ctx& c, void* out, std::string_view display,
                       std::size_t first) {
  const std::size_t count = d.fields.size();
  const std::size_t given = n.items.size() - first;
  Ctx ec = c;
  ec.container = Container::Array;
  for (std::size_t k = 0; k < count; ++k) {
    const FieldReader& f = d.fields[k];
    if (k < given) {
      f.read(n.items[first + k], ec, out);
    } else if (f.absent == Absent::Required || !f.array_absent_ok) {
      // The length given is the index of the member that may not be absent. With three members and
      // only the last one optional, [1] fails with length 1, while [1,2] settles the third.
      raise("invalid length " + std::to_string(k) + ", expected " + detail::struct_name(display) + " with " +
                detail::elements_text(count),
            n.end);
    } else {
      f.settle(out);
    }
  }
  // Comes last, so a bad value among the expected elements is reported before the surplus.
  if (given > count) detail::raise_surplus(n, c, first, count);
}

void read_record(const RecordReader& d, const Node& n, Ctx& c, void* out, std::string_view display) {
  if (n.kind == Kind::Object) read_record_object(d, n, c, out);
  else if (n.kind == Kind::Array) read_record_array(d, n, c, out, display);
  else raise_invalid_type(n, c, detail::struct_name(display));
}

// Writes only keys and values. The caller opens and closes the object, which lets a tagged value
// put its tag in front of the members.
void write_record_fields(std::span<const FieldWriter> fields, Writer& w, const void* record) {
  for (FieldWriter f : fields) f(w, record);
}

namespace detail {

namespace {
std::size_t skip_ws(std::string_view t, std::size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}
}  // namespace

// Only text input gets a position. The other cases move on from the recorded offset to where a
// streaming reader would have stopped, checking bounds at each step since the text may end early.
std::string finish_error(const ReadError& e, const Document& doc) {
  if (doc.mode != Mode::Text) return e.message;
  std::string_view t = doc.text;
  std::size_t p = e.offset;
  switch (e.locate) {
    case Locate::At: break;
    case Locate::CloseObject:
      p = skip_ws(t, p);
      if (p < t.size() && t[p] == '}') ++p;
      break;
    case Locate::CloseArray:
      p = skip_ws(t, p);
      if (p < t.size() && t[p] == ']') ++p;
      else if (p < t.size() && t[p] == ',') p = skip_ws(t, p + 1);
      break;
    case Locate::NextElement:
      p = skip_ws(t, p);
      if (p < t.size() && t[p] == ',') p = skip_ws(t, p + 1);
      // Counts the element's first byte as consumed. In "[1,2, 3]" with two members p starts at 4,
      // moves past the comma and space to 6, and ends at 7.
      p = std::min(p + 1, t.size());
      break;
  }
  return e.message + position_suffix(t, static_cast<std::uint32_t>(p));
}

}  // namespace detail

namespace {
// Recursive, with `depth` the number of containers around `v`. On failure `out` is left partly
// filled, and node_from_json drops it.
Status fill_node(const nlohmann::json& v, Node& out, int depth) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: out.kind = Kind::Null; break;
    case T::boolean:
      out.kind = Kind::Bool;
      out.b = v.get<bool>();
      break;
    case T::number_unsigned:
      out.kind = Kind::UInt;
      out.u = v.get<std::uint64_t>();
      break;
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      // nlohmann can hold a non-negative number as a signed integer. Storing it as UInt keeps the
      // readers' rule that Int means negative, or zero from "-0"; otherwise read_unsigned would
      // refuse a plain 5.
      if (i >= 0) {
        out.kind = Kind::UInt;
        out.u = static_cast<std::uint64_t>(i);
      } else {
        out.kind = Kind::Int;
        out.i = i;
      }
      break;
    }
    case T::number_float:
      out.kind = Kind::Float;
      out.d = v.get<double>();
      break;
    case T::string:
      out.kind = Kind::String;
      out.s = sanitize_utf8(v.get_ref<const std::string&>());
      break;
    case T::array:
      // Only containers count against the limit: a scalar at this depth still passes, an empty
      // array does not.
      if (depth >= kMaxDepth) return fail(ErrorKind::InvalidInput, "recursion limit exceeded");
      out.kind = Kind::Array;
      out.items.resize(v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto s = fill_node(v[i], out.items[i], depth + 1); !s) return s;
      break;
    case T::object: {
      if (depth >= kMaxDepth) return fail(ErrorKind::InvalidInput, "recursion limit exceeded");
      out.kind = Kind::Object;
      out.items.reserve(v.size());
      out.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Key and item are appended together to keep the two lists parallel. The offset is 0
        // because there is no text to point into.
        out.members.push_back(Member{sanitize_utf8(it.key()), 0});
        out.items.emplace_back();
        if (auto s = fill_node(it.value(), out.items.back(), depth + 1); !s) return s;
      }
      // Has to follow the loop: sanitizing can alter keys, so the order they came in may no longer
      // hold.
      normalize_members(out);
      break;
    }
  }
  return {};
}
}  // namespace

Result<Node> node_from_json(const nlohmann::json& v) {
  Node n;
  if (auto s = fill_node(v, n, 0); !s) return fail(s.error());
  return n;
}

nlohmann::json node_to_json(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.b;
    case Kind::UInt: return n.u;
    case Kind::Int: return n.i;
    case Kind::Float: return n.d;
    case Kind::String: return n.s;
    case Kind::Array: {
      // Created explicitly as an array, since an empty one would otherwise come out as null. The
      // object below is created the same way.
      auto a = nlohmann::json::array();
      for (const auto& c : n.items) a.push_back(node_to_json(c));
      return a;
    }
    case Kind::Object: {
      auto o = nlohmann::json::object();
      // Assigns by key, so if a key occurred twice the later item would win.
      for (std::size_t i = 0; i < n.items.size(); ++i) o[n.members[i].key] = node_to_json(n.items[i]);
      return o;
    }
  }
  return nullptr;
}

}  // namespace vexa::json
