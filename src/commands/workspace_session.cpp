// The workspace's own conversation: found by its context (the default agent and the
// workspace), created when missing, and kept in step with the workspace.
#include <algorithm>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/repository/sessions.hpp"
#include "commands/workspace.hpp"
#include "workspace/agent_profiles.hpp"
#include "workspace/paths.hpp"
#include "workspace/session_context.hpp"
#include "config/workspace_file.hpp"
#include "db/transaction.hpp"
#include "util/time.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa::commands {
namespace {
namespace repo = assistant::repository;
namespace ar = assistant::records;

// What the session is built from, read once from the configuration.
struct SessionInputs {
  ResolvedWorkspace workspace;
  std::vector<ar::WorkspaceAgentSummary> roster;
  std::optional<AgentAutomationProfile> profile;
  SessionConnectionOptions connections;
};

Result<SessionInputs> session_inputs(AppState& state, const std::optional<std::string>& workspace_id) {
  auto resolved = resolve_workspace(*state.workspace_registry, workspace_id);
  if (!resolved) return fail(resolved.error());
  config::AppConfig app = state.config->snapshot();
  SessionInputs in{std::move(*resolved), {}, {}, {}};
  in.connections = collect_session_connection_options(app, in.workspace.scope);
  in.roster = session_agent_summaries(workspace_agent_list(app, in.workspace.config));
  in.profile = default_agent_automation_profile(app, in.workspace.config);
  return in;
}

// Finds the workspace session and brings it up to date, or creates it. One write
// transaction: two first calls at once still make one session.
Result<ar::AssistantSession> ensure_workspace_session(db::Connection& c, const SessionInputs& in, bool refresh) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start workspace session transaction: " + tx.error());
  const WorkspaceScope& scope = in.workspace.scope;
  auto found = find_workspace_session(c, scope, in.workspace.config.default_agent_id);
  if (!found) return fail(found.error());
  ar::AssistantSession session;
  if (*found) {
    session = std::move(**found);
    auto wanted = build_workspace_session_context(scope, session, in.roster, in.profile);
    if (refresh && (session.title != scope.title || !session_context_eq(session.context, wanted))) {
      session.title = scope.title;
      session.context = std::move(wanted);
      session.updated_at = now_ms();
      auto stored = repo::update_assistant_session(c, session);
      if (!stored) return fail(stored.error());
    }
  } else {
    auto wanted = build_workspace_session_context(scope, std::nullopt, in.roster, in.profile);
    auto inserted = repo::insert_assistant_session(c, ar::SessionKind::Interactive, scope.title, std::move(wanted));
    if (!inserted) return fail(inserted.error());
    session = std::move(*inserted);
  }
  if (auto st = tx->commit(); !st) return fail("Failed to commit workspace session transaction: " + st.error());
  return session;
}

rt::Task<Result<RawJson>> get_or_create_session(AppState& state, std::optional<std::string> workspace_id) {
  auto in = session_inputs(state, workspace_id);
  if (!in) co_return fail(in.error());
  const WorkspaceScope& scope = in->workspace.scope;
  if (scope.root_path)
    if (auto st = ensure_agent_memory_dirs(*scope.root_path); !st) co_return fail(st.error());
  auto db = co_await get_workspace_db(state.workspace_registry, scope.workspace_id);
  if (!db) co_return fail(db.error());
  auto session = co_await db->run([&](db::Connection& c) { return ensure_workspace_session(c, *in, true); });
  if (!session) co_return fail(session.error());
  co_return RawJson{serialize_session_with_provider({std::move(*session), in->connections.provider_connection_id})};
}

rt::Task<Status> update_session_mcp(AppState& state, WorkspaceUpdateMcpRequest request) {
  auto in = session_inputs(state, request.workspace_id);
  if (!in) co_return fail(in.error());
  const WorkspaceScope& scope = in->workspace.scope;
  auto db = co_await get_workspace_db(state.workspace_registry, scope.workspace_id);
  if (!db) co_return fail(db.error());
  auto found = co_await db->run([&](db::Connection& c) { return ensure_workspace_session(c, *in, false); });
  if (!found) co_return fail(found.error());
  ar::AssistantSession session = std::move(*found);

  const auto& disabled = request.disabled_mcp_server_ids;
  std::vector<std::string> enabled;
  for (auto& id : request.mcp_server_ids)
    if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) enabled.push_back(id);
  session.context.mcp_server_ids = enabled;
  session.context.workspace_agents = in->roster;
  if (in->profile) {
    session.context.execution = in->profile->execution;
    session.context.automation_id = in->profile->id;
    session.context.agent_workspace_id =
        scope.root_path ? std::optional<std::string>(scope.workspace_id) : std::optional<std::string>();
    session.context.automation_name = in->profile->name;
  }

  std::int64_t now = now_ms();
  std::optional<std::string> agent_id = in->profile ? std::optional<std::string>(in->profile->id) : std::nullopt;
  auto saved =
      update_workspace_config_by_id(*state.workspace_registry, scope.workspace_id, [&](config::WorkspaceConfig& c) {
        return config::change_update_session_mcp(c, agent_id, enabled, disabled, now);
      });
  if (!saved) co_return fail(saved.error());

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
  return async_command<&update_session_mcp, Req<WorkspaceUpdateMcpRequest, "request">>(c);
}

}  // namespace vexa::commands
