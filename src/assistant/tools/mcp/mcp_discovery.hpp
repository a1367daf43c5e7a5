#pragma once
// The tools of the MCP servers a session names, found once per run, and the call of one
// of them (the router's external branch).
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/records/session.hpp"
#include "assistant/tools/call/tool_router.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant {

// Qualified names ("mcp__<server>__<tool>"). Servers that fail are logged ("Failed to
// discover MCP server tools") and skipped. The run's session hears, as "mcp_server_status"
// events, which of its servers it waits for and how each start ended.
boost::asio::awaitable<std::vector<McpTool>> discover_session_mcp_tools(AppServices& app,
                                                                        const records::AssistantSession& session,
                                                                        const std::string& run_id);

// A tool name that is no built-in tool, qualified or bare, among the session's servers.
// The client map is locked only to resolve the tool and take its connection; the wait for
// the answer holds no lock. Errors read "<name> failed: <cause>".
boost::asio::awaitable<ToolResult> call_mcp_tool(AppServices& app, const ToolCallContext& context, std::string name,
                                                 nlohmann::json arguments);

}  // namespace vexa::assistant
