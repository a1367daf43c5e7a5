#include "assistant/providers/chunk_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/bounded.hpp"

namespace vexa::assistant::providers::chunk_json {

bool Chunk::parse(std::string_view text, std::string& error) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = vexa::json::kMaxOutsideDepth;  // tool inputs may nest deeper than the default 32
  value_ = boost::json::parse(text, ec, &arena_, options);
  if (!ec) return true;
  error = ec.message();
  return false;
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

}  // namespace vexa::assistant::providers::chunk_json
