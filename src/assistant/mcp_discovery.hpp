#pragma once
// The tools of the MCP servers a session names, found once per run.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/records/session.hpp"
#include "assistant/tool_router.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant {

// Servers that fail are logged ("Failed to discover MCP server tools") and skipped.
// MCP connections are not built yet: every named server is skipped.
boost::asio::awaitable<std::vector<McpTool>> discover_session_mcp_tools(AppServices& app,
                                                                        const records::SessionContext& context);

}  // namespace vexa::assistant
