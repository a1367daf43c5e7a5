#pragma once
// The tools of the MCP servers a session names, found once per run.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

}  // namespace vexa::assistant
