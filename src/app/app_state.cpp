/*
 * Assembles the shared application state from the parts its caller supplies. The handles are moved
 * in first, and the tables and services are then built on them, so the order matters: the MCP
 * clients take the credential store and the configured servers from the state, and the run owner
 * is given the state itself.
 */
#include "app/app_state.hpp"

#include "agents/scheduler/schedule_table.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "assistant/events/live_replies.hpp"
#include "assistant/repository/record_ids.hpp"
#include "assistant/repository/workspace_summary.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/tasks/workspace_tasks.hpp"
#include "mcp/client_map.hpp"
#include "mcp/oauth_login.hpp"
#include "updates/service.hpp"

namespace vexa {

std::shared_ptr<AppState> make_app_state(AppStateParts parts) {
  auto state = std::make_shared<AppState>();
  // A plain pointer, not owned here: the runtime must outlive its use through the state.
  state->runtime = parts.runtime;
  state->events = std::move(parts.events);
  state->credentials = std::move(parts.credentials);
  state->config = std::move(parts.config);
  state->workspace_registry->registry = std::move(parts.workspaces);
  state->workspace_registry->read_summary = assistant::repository::load_workspace_summary;
  state->workspace_registry->read_record_ids = assistant::repository::list_record_ids;
  state->schedule_table = agents::new_schedule_table();
  state->pending_permissions = std::make_shared<assistant::decisions::PendingPermissions>();
  state->pending_path_grants = std::make_shared<assistant::decisions::PendingPathGrants>();
  state->live_replies = std::make_shared<assistant::LiveReplies>();
  // Every configured server gets an entry; none is contacted before its first use.
  state->mcp_clients = std::make_shared<mcp::McpClientMap>();
  // Taken from the state, as the handles in parts were moved from above and are now null.
  state->mcp_clients->store = state->credentials;
  mcp::sync_mcp_clients(*state->mcp_clients, state->config->list_mcp_server_configs());
  state->mcp_oauth_logins = std::make_shared<mcp::McpOAuthLoginRegistry>();
  state->runs = std::make_shared<assistant::runs::RunOwner>(*state);
  state->workspace_task_tools = {assistant::tasks::list_workspace_agents_tool,
                                 assistant::tasks::assign_workspace_task_tool,
                                 assistant::tasks::get_workspace_task_result_tool};
  state->updates = std::make_shared<updates::UpdateService>();
  state->updates->config = std::move(parts.updater);
  state->updates->shutdown = state->shutdown;
  // The callback holds the event sink and not the state. The state owns the update service, so a
  // shared handle back to it would form a cycle and neither would be freed.
  state->updates->emit = [events = state->events](std::string_view event, std::string payload) {
    events->emit(event, std::move(payload));
  };
  return state;
}

}  // namespace vexa
