#include "assistant/providers/chunk_json.hpp"

#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include "json/bounded.hpp"
#include "json/node.hpp"
#include "json/number.hpp"

namespace vexa::assistant::providers::chunk_json {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

// Boost.JSON's own value builder, but for doubles: Boost 1.81 converts decimal text to
// binary inexactly (about one 17-digit double in six reads back different), so each
// double is converted again from its text.
struct ExactBuilder {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string number;        // the earlier pieces of a number that came in pieces
  std::string out_of_range;  // the first number past a double's range

  ExactBuilder(bj::storage_ptr sp, unsigned char* buffer, std::size_t size) : st(std::move(sp), buffer, size) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(text);
      text = number;
    }
    bool overflow = false;
    st.push_double(vexa::json::number_value(text, overflow));
    if (overflow && out_of_range.empty()) out_of_range = text;
    number.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
};

Value to_value(const vexa::json::Node& n, const bj::storage_ptr& sp) {
  using vexa::json::Kind;
  switch (n.kind) {
    case Kind::Null: return Value(nullptr, sp);
    case Kind::Bool: return Value(n.b, sp);
    // As Boost reads them: unsigned only past the signed range.
    case Kind::UInt:
      return n.u <= static_cast<std::uint64_t>(INT64_MAX) ? Value(static_cast<std::int64_t>(n.u), sp) : Value(n.u, sp);
    case Kind::Int: return Value(n.i, sp);
    case Kind::Float: return Value(n.d, sp);
    case Kind::String: return Value(bj::string_view(n.s.data(), n.s.size()), sp);
    case Kind::Array: {
      bj::array a(sp);
      a.reserve(n.items.size());
      for (const auto& item : n.items) a.push_back(to_value(item, sp));
      return Value(std::move(a));
    }
    case Kind::Object: {
      bj::object o(sp);
      o.reserve(n.items.size());
      // The later of repeated keys wins, as in Boost's reading.
      for (std::size_t i = 0; i < n.items.size(); ++i)
        o.insert_or_assign(bj::string_view(n.members[i].key.data(), n.members[i].key.size()), to_value(n.items[i], sp));
      return Value(std::move(o));
    }
  }
  return Value(nullptr, sp);
}

// The literal of the first number of `n` that read as an infinity: the number ends at the
// node's end, and its text is the run of number characters before that.
std::string first_out_of_range(const vexa::json::Node& n, std::string_view text) {
  if (n.kind == vexa::json::Kind::Float && std::isinf(n.d)) {
    std::size_t from = n.end;
    while (from > 0 && std::string_view("0123456789+-.eE").find(text[from - 1]) != std::string_view::npos) --from;
    return std::string(text.substr(from, n.end - from));
  }
  for (const auto& item : n.items)
    if (auto found = first_out_of_range(item, text); !found.empty()) return found;
  return {};
}

}  // namespace

bool Chunk::parse(std::string_view text, std::string& error) {
  out_of_range_.clear();
  bj::parse_options options;
  options.max_depth = vexa::json::kMaxOutsideDepth;  // tool inputs may nest deeper than the default 32
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::basic_parser<ExactBuilder> parser(options, bj::storage_ptr(), temp, sizeof temp);
  parser.handler().st.reset(bj::storage_ptr(&arena_));
  error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (!ec) {
    value_ = parser.handler().st.release();
    out_of_range_ = std::move(parser.handler().out_of_range);
    return true;
  }
  // Boost 1.81 refuses some valid JSON for want of an option: an escaped lone surrogate,
  // an exponent past the range of an int (`0e999999999999999`). What it refuses is read
  // again by our own reader, which takes all of JSON, the surrogate as U+FFFD.
  vexa::json::ReadOptions tolerant{.max_depth = vexa::json::kMaxOutsideDepth, .tolerant = true};
  auto doc = vexa::json::parse(text, vexa::json::Mode::Text, tolerant);
  if (!doc) {
    error = std::move(doc.error().text);
    return false;
  }
  value_ = to_value(doc->root, bj::storage_ptr(&arena_));
  out_of_range_ = first_out_of_range(doc->root, text);
  return true;
}

const Value* member(const Value& object, std::string_view key) {
  const auto* o = object.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string_view> string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<std::uint64_t> as_count(const Value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v ? as_count(*v) : std::nullopt;
}

std::string compact(const Value& v) { return boost::json::serialize(v); }

namespace {

// The last member of `node` named `name`, as the value's own reading keeps it; none when
// `node` is no object or has none.
std::optional<std::size_t> last_member(const vexa::json::Node& node, std::string_view name) {
  if (!node.is_object()) return std::nullopt;
  std::size_t i = node.members.size();
  while (i > 0 && node.members[i - 1].key != name) --i;
  if (i == 0) return std::nullopt;
  return i - 1;
}

}  // namespace

std::string piece_text(std::string_view text, std::string_view read, std::initializer_list<std::string_view> path) {
  // A lone half is read as U+FFFD: a text without one has nothing to keep.
  if (read.find("\xEF\xBF\xBD") == std::string_view::npos) return std::string(read);
  vexa::json::ReadOptions keep{
      .max_depth = vexa::json::kMaxOutsideDepth, .tolerant = true, .keep_lone_surrogates = true};
  auto doc = vexa::json::parse(text, vexa::json::Mode::Text, keep);
  if (!doc) return std::string(read);
  const vexa::json::Node* node = &doc->root;
  for (auto name : path) {
    if (node->kind == vexa::json::Kind::Array) {
      if (node->items.empty()) return std::string(read);
      node = &node->items.front();
    }
    auto i = last_member(*node, name);
    if (!i) return std::string(read);
    node = &node->items[*i];
  }
  return node->kind == vexa::json::Kind::String ? node->s : std::string(read);
}

std::optional<std::string_view> member_text(std::string_view text, std::initializer_list<std::string_view> path) {
  vexa::json::ReadOptions tolerant{.max_depth = vexa::json::kMaxOutsideDepth, .tolerant = true};
  auto doc = vexa::json::parse(text, vexa::json::Mode::Text, tolerant);
  if (!doc) return std::nullopt;
  const vexa::json::Node* node = &doc->root;
  std::size_t start = 0;
  for (auto name : path) {
    auto i = last_member(*node, name);
    if (!i) return std::nullopt;
    // The value starts after the key's colon and the blanks around it.
    start = text.find_first_not_of(" \t\r\n:", node->members[*i].key_end);
    node = &node->items[*i];
  }
  if (start == std::string_view::npos || node->end < start) return std::nullopt;
  return text.substr(start, node->end - start);
}

}  // namespace vexa::assistant::providers::chunk_json
