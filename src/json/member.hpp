#pragma once
// One member of a parsed JSON value, looked up without throwing.
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::json {

// The member `key` of an object; null when `v` is no object or has no such member.
inline const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace vexa::json
