/*
 * Hands one call to the MCP client map, limited to the server ids in the call's context, and puts
 * the tool's name before any failure; without a client map it fails at once.
 */
#include "assistant/tools/mcp/mcp_call.hpp"

#include "assistant/services/app_services.hpp"
#include "mcp/client_map.hpp"

namespace vexa::assistant {

boost::asio::awaitable<ToolResult> call_mcp_tool(AppServices& app, const ToolCallContext& context, std::string name,
                                                 nlohmann::json arguments) {
  // Copied first, since `name` is moved into the call and the error text still needs it.
  std::string shown = name;
  if (!app.mcp_clients) co_return fail(ErrorKind::Other, shown + " failed: MCP servers are not available");
  auto r =
      co_await mcp::run_mcp_tool_call(*app.mcp_clients, context.mcp_server_ids, std::move(name), std::move(arguments));
  if (!r) co_return std::unexpected(shown + " failed: " + r.error());
  co_return std::move(*r);
}

}  // namespace vexa::assistant
