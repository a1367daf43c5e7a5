#include "assistant/local_agent/mcp_binding.hpp"

#include <mutex>

namespace vexa::assistant::local_agent {

namespace {
std::mutex g_mutex;
McpBinder g_binder;
}  // namespace

void set_mcp_binder(McpBinder binder) {
  std::lock_guard lock(g_mutex);
  g_binder = std::move(binder);
}

rt::Task<Result<McpTurnBinding>> bind_mcp_turn(AppServices& app, McpBindInput input) {
  McpBinder binder;
  {
    std::lock_guard lock(g_mutex);
    binder = g_binder;
  }
  if (!binder) co_return std::unexpected("Failed to bind local MCP server: the local MCP endpoint is not available");
  co_return co_await binder(app, std::move(input));
}

}  // namespace vexa::assistant::local_agent
