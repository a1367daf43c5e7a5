#pragma once
// How a CLI turn lends its run to the loopback MCP endpoint. The turn binds itself before
// it starts the agent, hands the agent the guard's url and token, and keeps the guard for
// as long as the agent may call tools. Dropping the guard ends the binding: the token is
// refused from then on, and tool calls of the binding still running end with
// "run ended before this tool call completed".
#include <memory>
#include <string>

#include "assistant/tools/call/tool_router.hpp"
#include "db/workspace_db.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant::local_mcp {

// What the endpoint knows of one CLI turn. Copies share the pool, the tokens and the lists.
struct LocalMcpBinding {
  std::string session_id;
  std::string run_id;
  db::WorkspaceDb db;  // the session's workspace
  // The run's token, the one registered for cancellation by the run's id.
  CancellationToken run_cancel;
  // Notices, path grants and command prefixes shared by every tool call of the run. The
  // turn keeps its own reference and takes the notices when the run ends.
  std::shared_ptr<RunSharedLists> shared = std::make_shared<RunSharedLists>();
  // The router that runs the calls; the built-in one when empty.
  std::shared_ptr<const ToolRouter> tools;
};

namespace detail {
struct BindingRegistry;
}

// The turn's hold on its binding. Move-only; the destructor ends the binding.
class LocalMcpBindingLease {
 public:
  LocalMcpBindingLease(std::shared_ptr<detail::BindingRegistry> registry, std::string url, std::string token,
                       CancellationToken ended);
  LocalMcpBindingLease(LocalMcpBindingLease&&) noexcept = default;
  LocalMcpBindingLease& operator=(LocalMcpBindingLease&& other) noexcept;
  LocalMcpBindingLease(const LocalMcpBindingLease&) = delete;
  LocalMcpBindingLease& operator=(const LocalMcpBindingLease&) = delete;
  ~LocalMcpBindingLease();

  // "http://127.0.0.1:<port>/mcp": where the agent connects.
  const std::string& url() const { return url_; }
  // The bearer token the agent must send ("Authorization: Bearer <token>").
  const std::string& token() const { return token_; }
  // Ends the binding now; the destructor then does nothing.
  void end();

 private:
  std::shared_ptr<detail::BindingRegistry> registry_;
  std::string url_;
  std::string token_;
  CancellationToken ended_;
};

// Starts the process's endpoint on first use (one server for every turn of the process,
// on a port the system chooses) and registers the binding under a fresh random token.
// Errors: "Failed to bind local MCP server: <cause>" and the like; the next call tries a
// fresh start.
rt::Task<Result<LocalMcpBindingLease>> bind_local_mcp_turn(AppServices& app, LocalMcpBinding binding);

}  // namespace vexa::assistant::local_mcp
