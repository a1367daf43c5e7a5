#pragma once
// How a CLI turn reaches the loopback MCP endpoint: it binds its run and gets the url and
// bearer token it hands the agent, and holds the binding while the agent may call tools.
#include <functional>
#include <memory>

#include "assistant/local_agent/launch.hpp"
#include "assistant/tools/call/tool_router.hpp"
#include "db/workspace_db.hpp"
#include "util/cancel.hpp"
#include "util/task.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant::local_agent {

struct McpBindInput {
  std::string session_id;
  std::string run_id;
  db::WorkspaceDb db;
  CancellationToken run_cancel;
  std::shared_ptr<RunSharedLists> shared;
  std::shared_ptr<const ToolRouter> tools;
};

struct McpTurnBinding {
  McpEndpoint endpoint;
  std::shared_ptr<void> hold;  // dropping it ends the binding
};

using McpBinder = std::function<rt::Task<Result<McpTurnBinding>>(AppServices&, McpBindInput)>;

// The binder of the process (tests put their own in place); the default one binds the
// application's local MCP endpoint.
void set_mcp_binder(McpBinder binder);
rt::Task<Result<McpTurnBinding>> bind_mcp_turn(AppServices& app, McpBindInput input);

}  // namespace vexa::assistant::local_agent
