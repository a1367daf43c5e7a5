/*
 * Gives a CLI turn its MCP binding, from the process-wide binder when one is set and otherwise
 * from the application's local endpoint. Both routes give back an endpoint plus a hold, which the
 * caller must keep while the agent may call tools.
 */
#include "assistant/local_agent/mcp_binding.hpp"

#include <mutex>

#include "assistant/local_mcp/binding.hpp"

namespace vexa::assistant::local_agent {

namespace {
std::mutex g_mutex;
McpBinder g_binder;

// The application's own endpoint: the turn's run is lent to it for as long as the hold lives.
rt::Task<Result<McpTurnBinding>> bind_local_endpoint(AppServices& app, McpBindInput input) {
  local_mcp::LocalMcpBinding binding{.session_id = std::move(input.session_id),
                                     .run_id = std::move(input.run_id),
                                     .db = std::move(input.db),
                                     .run_cancel = std::move(input.run_cancel)};
  // A null list is skipped, so it does not overwrite the member's initial value.
  if (input.shared) binding.shared = std::move(input.shared);
  binding.tools = std::move(input.tools);
  auto guard = co_await local_mcp::bind_local_mcp_turn(app, std::move(binding));
  if (!guard) co_return std::unexpected(guard.error());
  auto hold = std::make_shared<local_mcp::LocalMcpBindingLease>(std::move(*guard));
  McpEndpoint endpoint{hold->url(), hold->token()};
  co_return McpTurnBinding{std::move(endpoint), std::move(hold)};
}
}  // namespace

void set_mcp_binder(McpBinder binder) {
  std::lock_guard lock(g_mutex);
  g_binder = std::move(binder);
}

rt::Task<Result<McpTurnBinding>> bind_mcp_turn(AppServices& app, McpBindInput input) {
  // The binder is copied under the lock and called after it is released, so the mutex is not held
  // across a suspension.
  McpBinder binder;
  {
    std::lock_guard lock(g_mutex);
    binder = g_binder;
  }
  if (!binder) co_return co_await bind_local_endpoint(app, std::move(input));
  co_return co_await binder(app, std::move(input));
}

}  // namespace vexa::assistant::local_agent
