/*
 * Builds and splits the tool names a model sees, and picks a distinct prefix for each server of a
 * session. Prefixes come from session_server_prefixes, go into qualified_mcp_tool_name, and
 * parse_mcp_tool_name splits the result again.
 */
#include "mcp/naming.hpp"

#include <algorithm>

namespace vexa::mcp {
namespace {
// A UTF-8 continuation byte has the form 10xxxxxx, so a cut just before any other byte splits no
// character.
bool starts_char(unsigned char c) { return (c & 0xC0) != 0x80; }
}  // namespace

std::string mcp_server_id_prefix(std::string_view id) {
  if (id.size() > 8 && starts_char(static_cast<unsigned char>(id[8]))) return std::string(id.substr(0, 8));
  return std::string(id);
}

std::vector<std::pair<std::string, std::string>> session_server_prefixes(const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> out;
  auto taken = [&](const std::string& p) {
    return std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.second == p; });
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == id; })) continue;
    std::string prefix = mcp_server_id_prefix(id);
    // Grows the prefix until it is free: after "abcdefgh1" took "abcdefgh", the id "abcdefgh2"
    // gets all 9 bytes.
    for (std::size_t len = prefix.size() + 1; taken(prefix) && len <= id.size(); ++len)
      if (len == id.size() || starts_char(static_cast<unsigned char>(id[len]))) prefix = id.substr(0, len);
    // Reached when the whole id is taken too: "abcdefgh" as second id, after "abcdefgh1", becomes
    // "abcdefgh_2".
    for (std::size_t n = i + 1; taken(prefix); ++n) prefix = id + "_" + std::to_string(n);
    out.emplace_back(id, std::move(prefix));
  }
  return out;
}

std::string qualified_mcp_tool_name(std::string_view prefix, std::string_view tool_name) {
  std::string out(kMcpToolPrefix);
  out.append(prefix).append(kMcpToolSeparator).append(tool_name);
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_mcp_tool_name(std::string_view name) {
  if (!name.starts_with(kMcpToolPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kMcpToolPrefix.size());
  auto sep = rest.find(kMcpToolSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(rest.substr(0, sep), rest.substr(sep + kMcpToolSeparator.size()));
}

std::string_view strip_self_tool_prefix(std::string_view name) {
  constexpr std::string_view kSelfPrefix = "mcp__vexa__";
  if (name.starts_with(kSelfPrefix)) name.remove_prefix(kSelfPrefix.size());
  return name;
}

}  // namespace vexa::mcp
