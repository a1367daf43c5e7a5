#pragma once
// What the assistant layer reaches of the application: shared handles, set once at
// start-up and never replaced. AppState (app/) is these plus what only the layers above
// use, so code below lib never sees AppState; a function that needs one of these takes
// that one.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "config/config_manager.hpp"
#include "util/cancel.hpp"
#include "util/event_sink.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::rt {
class Runtime;
}
namespace vexa::platform {
class CredentialStore;
}
namespace vexa::assistant::decisions {
struct PendingPermissions;
struct PendingPathGrants;
}  // namespace vexa::assistant::decisions
namespace vexa::assistant::runs {
class RunOwner;
}
namespace vexa::mcp {
struct McpClientMap;
}
namespace vexa::assistant::local_mcp {
struct LocalMcpSlot;
}

namespace vexa::assistant {

class LiveReplies;
struct ToolHost;
struct ToolCallContext;

// The delegation tools of a workspace's agents, one handler each. They start runs, so they
// live above the runs (assistant/tasks/), and start-up hands them to the tool router
// through here.
using WorkspaceTaskTool = std::function<boost::asio::awaitable<Result<nlohmann::json>>(
    const ToolHost&, const ToolCallContext&, nlohmann::json)>;
struct WorkspaceTaskTools {
  WorkspaceTaskTool list_agents;      // workspace_listAgents
  WorkspaceTaskTool assign_task;      // workspace_assignTask
  WorkspaceTaskTool get_task_result;  // workspace_getTaskResult
};

struct AppServices {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::unique_ptr<config::ConfigManager> config;
  std::shared_ptr<SharedWorkspaceRegistry> workspace_registry = std::make_shared<SharedWorkspaceRegistry>();
  // Requests waiting for the user's decision (assistant/decisions/pending_requests.hpp).
  std::shared_ptr<decisions::PendingPermissions> pending_permissions;
  std::shared_ptr<decisions::PendingPathGrants> pending_path_grants;
  // The configured MCP servers with their connections (mcp/client_map.hpp).
  std::shared_ptr<mcp::McpClientMap> mcp_clients;
  // The one owner of runs (assistant/runs/owner.hpp); declared after what it uses, so it
  // is destroyed before them.
  std::shared_ptr<runs::RunOwner> runs;
  // The replies streaming now, for the commands that read conversations
  // (assistant/events/live_replies.hpp); none: readers get the stored content.
  std::shared_ptr<LiveReplies> live_replies;
  // The loopback MCP endpoint of the CLI turns, started on first use
  // (assistant/local_mcp/server.hpp).
  std::shared_ptr<local_mcp::LocalMcpSlot> local_mcp;
  // Cancelled when the application stops: background tasks end at their next check.
  CancellationToken shutdown;
  // None: those tools answer that delegation is not available.
  WorkspaceTaskTools workspace_task_tools;
};

}  // namespace vexa::assistant
