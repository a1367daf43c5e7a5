#pragma once
// The process's loopback MCP endpoint for CLI agents: streamable HTTP on 127.0.0.1, route
// "/mcp", a port the system chooses. Started by the first CLI turn that binds itself and
// kept for every later one.
#include <memory>
#include <string>

#include "assistant/local_mcp/registry.hpp"
#include "util/async_mutex.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::local_mcp {

struct LocalMcpServer {
  AppServices& app;
  std::string url;  // "http://127.0.0.1:<port>/mcp"
  CancellationToken shutdown;
  std::shared_ptr<detail::BindingRegistry> bindings;
};

// Where AppServices keeps its server. The server's acceptor outlives accept failures (no
// descriptor left, and the like), so its address stays good for later turns.
struct LocalMcpSlot {
  rt::AsyncMutex mutex;
  std::shared_ptr<LocalMcpServer> server;
  ~LocalMcpSlot();
};

// The running server, started when there is none. Errors: "Failed to bind local MCP
// server: <cause>", "Failed to read local MCP server address: <cause>".
rt::Task<Result<std::shared_ptr<LocalMcpServer>>> ensure_local_mcp_server(AppServices& app);

}  // namespace vexa::assistant::local_mcp
