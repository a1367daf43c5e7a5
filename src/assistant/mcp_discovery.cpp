/*
 * Logs one warning for each server id in the session context and returns an empty list rather than
 * an error; nothing is awaited and the services argument goes unread.
 */
#include "assistant/mcp_discovery.hpp"

#include "util/log.hpp"

namespace vexa::assistant {

boost::asio::awaitable<std::vector<McpTool>> discover_session_mcp_tools(AppServices&,
                                                                        const records::SessionContext& context) {
  for (const auto& id : context.mcp_server_ids)
    log::warn("vexa_lib::assistant::engine", "Failed to discover MCP server tools server_id={} error={}", id,
              "MCP server connections are not available yet");
  co_return std::vector<McpTool>{};
}

}  // namespace vexa::assistant
