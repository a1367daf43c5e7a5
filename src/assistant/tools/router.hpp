#pragma once
// The built-in tool router: every tool call of a run enters here, its name cleaned up,
// the arguments of a built-in tool checked against its schema, then handed to exactly one
// handler. Keeps no state between calls.
#include <memory>
#include <string>
#include <string_view>

#include "assistant/tools/call/context.hpp"

namespace vexa::assistant::tools {

// "mcp__vexa__" dropped; the dotted spellings of the fs, bash, web, workspace and agent
// families ("fs.read") written with underscores.
std::string normalize_builtin_tool_name(std::string_view name);

// A tool of the session's MCP servers: `name` as received, "mcp__vexa__" dropped. The
// router prefixes an error with "{name} failed: ".
boost::asio::awaitable<ToolResult> route_external_tool_call(const ToolHost& host, const ToolContext& context,
                                                            std::string name, nlohmann::json arguments);

std::shared_ptr<const ToolRouter> builtin_tool_router();

}  // namespace vexa::assistant::tools
