#pragma once
// Qualified MCP tool names: "mcp__" + server prefix + "__" + tool name.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::mcp {

// How a server's tool is named to a model: kMcpToolPrefix + server + kMcpToolSeparator + tool.
inline constexpr std::string_view kMcpToolPrefix = "mcp__";
inline constexpr std::string_view kMcpToolSeparator = "__";

// The first 8 bytes of an id longer than 8 whose byte 8 starts a character; else the id.
std::string mcp_server_id_prefix(std::string_view server_id);

// The prefix of each of a session's server ids, in order. Ids that share their first 8
// bytes would share a prefix and so their tool names: a later one gets a longer part of
// its id (the whole id at most, then "_" and its position), so every distinct id of the
// session has its own prefix. The first id with a given short prefix keeps it.
std::vector<std::pair<std::string, std::string>> session_server_prefixes(const std::vector<std::string>& server_ids);

std::string qualified_mcp_tool_name(std::string_view prefix, std::string_view tool_name);

// Server part and tool part, split at the first "__" after "mcp__"; none for other names.
std::optional<std::pair<std::string, std::string>> parse_mcp_tool_name(std::string_view name);

// A tool of the app's own server as a CLI agent names it, "mcp__vexa__fs_read", without
// that prefix ("fs_read"); other names unchanged.
std::string_view strip_self_tool_prefix(std::string_view name);

}  // namespace vexa::mcp
