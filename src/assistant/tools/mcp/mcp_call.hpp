#pragma once
// The call of one tool of the MCP servers a session names (the router's external branch).
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/tools/call/tool_router.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant {

// A tool name that is no built-in tool, qualified or bare, among the session's servers.
// The client map is locked only to resolve the tool and take its connection; the wait for
// the answer holds no lock. Errors read "<name> failed: <cause>".
boost::asio::awaitable<ToolResult> call_mcp_tool(AppServices& app, const ToolCallContext& context, std::string name,
                                                 nlohmann::json arguments);

}  // namespace vexa::assistant
