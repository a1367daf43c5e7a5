// The commands of the workspace's own conversation (workspace/session.hpp): get it, and
// set the MCP servers it uses.
#include <algorithm>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/repository/sessions.hpp"
#include "commands/workspace.hpp"
#include "workspace/agent_profiles.hpp"
#include "workspace/paths.hpp"
#include "workspace/session.hpp"
#include "workspace/session_context.hpp"
#include "config/workspace_file.hpp"
#include "util/time.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa::commands {
namespace {
namespace repo = assistant::repository;
namespace ar = assistant::records;

rt::Task<Result<RawJson>> get_or_create_session(AppState& state, std::optional<std::string> workspace_id) {
  auto in = workspace::workspace_session_inputs(*state.workspace_registry, state.config->snapshot(), workspace_id);
  if (!in) co_return fail(in.error());
  // A reference into in, which must stay alive and unmoved as long as scope is used.
  const workspace::WorkspaceScope& scope = in->workspace.scope;
  // The memory folders need a root; a workspace without one skips this step and goes on to its
  // session.
  if (scope.root_path)
    if (auto st = workspace::ensure_agent_memory_dirs(*scope.root_path); !st) co_return fail(st.error());
  auto db = co_await get_workspace_db(state.workspace_registry, scope.workspace_id);
  if (!db) co_return fail(db.error());
  auto session = co_await db->run([&](db::Connection& c) { return workspace::ensure_workspace_session(c, *in, true); });
  if (!session) co_return fail(session.error());
  co_return RawJson{
      workspace::serialize_session_with_provider({std::move(*session), in->connections.provider_connection_id})};
}

// Writes the server choice to two places, the workspace file and then the stored session. The file
// comes first, so if it cannot be saved the function returns before the new choice reaches the
// session.
rt::Task<Status> update_session_mcp(AppState& state, workspace::WorkspaceUpdateMcpRequest request) {
  auto in =
      workspace::workspace_session_inputs(*state.workspace_registry, state.config->snapshot(), request.workspace_id);
  if (!in) co_return fail(in.error());
  const workspace::WorkspaceScope& scope = in->workspace.scope;
  auto db = co_await get_workspace_db(state.workspace_registry, scope.workspace_id);
  if (!db) co_return fail(db.error());
  auto found = co_await db->run([&](db::Connection& c) { return workspace::ensure_workspace_session(c, *in, false); });
  if (!found) co_return fail(found.error());
  ar::AssistantSession session = std::move(*found);

  const auto& disabled = request.disabled_mcp_server_ids;
  // The enabled list is the request's list without the disabled ids, order kept: a, b, c with b
  // disabled gives a, c. A disabled id that is not in the list has no effect on it but is still
  // passed to the configuration change.
  std::vector<std::string> enabled;
  for (auto& id : request.mcp_server_ids)
    if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) enabled.push_back(id);
  session.context.mcp_server_ids = enabled;
  session.context.workspace_agents = in->roster;
  // With a profile, the session takes its current execution, id and name; without one, the stored
  // values stay.
  if (in->profile) {
    session.context.execution = in->profile->execution;
    session.context.automation_id = in->profile->id;
    // Set when the workspace has a folder; otherwise an older value is cleared.
    session.context.agent_workspace_id =
        scope.root_path ? std::optional<std::string>(scope.workspace_id) : std::optional<std::string>();
    session.context.automation_name = in->profile->name;
  }

  std::int64_t now = now_ms();
  // No profile means no agent id, and the configuration change then gets an empty optional.
  std::optional<std::string> agent_id = in->profile ? std::optional<std::string>(in->profile->id) : std::nullopt;
  auto saved = workspace::update_workspace_config_by_id(
      *state.workspace_registry, scope.workspace_id, [&](config::WorkspaceConfig& c) {
        return config::change_update_session_mcp(c, agent_id, enabled, disabled, now);
      });
  if (!saved) co_return fail(saved.error());

  // The same instant that was handed to the configuration change, so both records can agree on the
  // time.
  session.updated_at = now;
  auto stored = co_await db->run([&](db::Connection& c) { return repo::update_assistant_session(c, session); });
  if (!stored) co_return fail(stored.error());
  co_return Status{};
}

}  // namespace

AsyncOutcome workspace_get_or_create_session(CommandCall& c) {
  return async_command<&get_or_create_session, Opt<std::string, "workspaceId">>(c);
}
AsyncOutcome workspace_update_session_mcp(CommandCall& c) {
  return async_command<&update_session_mcp, Req<workspace::WorkspaceUpdateMcpRequest, "request">>(c);
}

}  // namespace vexa::commands
