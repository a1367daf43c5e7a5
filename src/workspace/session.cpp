/*
 * Gathers what a workspace's session is built from, then finds or creates the stored session
 * inside one transaction. The inputs are collected without a database connection. The second step
 * rebuilds the wanted context from them and compares it with the stored one, so an unchanged
 * session costs no update.
 */
#include "workspace/session.hpp"

#include "assistant/repository/sessions.hpp"
#include "db/transaction.hpp"
#include "util/time.hpp"
#include "workspace/session_context.hpp"

namespace vexa::workspace {
namespace repo = assistant::repository;
namespace ar = assistant::records;

Result<SessionInputs> workspace_session_inputs(const SharedWorkspaceRegistry& registry, const config::AppConfig& app,
                                               const std::optional<std::string>& workspace_id) {
  auto resolved = resolve_workspace(registry, workspace_id);
  if (!resolved) return fail(resolved.error());
  SessionInputs in{std::move(*resolved), {}, {}, {}};
  // `resolved` has been moved from, so the workspace is read through `in` from here on.
  in.connections = collect_session_connection_options(app, in.workspace.scope);
  in.roster = session_agent_summaries(workspace_agent_list(app, in.workspace.config));
  in.profile = default_agent_automation_profile(app, in.workspace.config);
  return in;
}

Result<ar::AssistantSession> ensure_workspace_session(db::Connection& c, const SessionInputs& in, bool refresh) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start workspace session transaction: " + tx.error());
  const WorkspaceScope& scope = in.workspace.scope;
  // Finding no session is a success holding an empty optional, so the error and the missing
  // session are tested separately.
  auto found = find_workspace_session(c, scope, in.workspace.config.default_agent_id);
  if (!found) return fail(found.error());
  ar::AssistantSession session;
  if (*found) {
    session = std::move(**found);
    auto wanted = build_workspace_session_context(scope, session, in.roster, in.profile);
    // Without `refresh` a found session is returned as stored, even when its title or context is
    // out of date. With it, `updated_at` moves only when one of them differs.
    if (refresh && (session.title != scope.title || !session_context_eq(session.context, wanted))) {
      session.title = scope.title;
      session.context = std::move(wanted);
      session.updated_at = now_ms();
      auto stored = repo::update_assistant_session(c, session);
      if (!stored) return fail(stored.error());
    }
  } else {
    // There is no earlier context to carry over, so without a profile the new session starts with
    // no MCP servers.
    auto wanted = build_workspace_session_context(scope, std::nullopt, in.roster, in.profile);
    auto inserted = repo::insert_assistant_session(c, ar::SessionKind::Interactive, scope.title, std::move(wanted));
    if (!inserted) return fail(inserted.error());
    session = std::move(*inserted);
  }
  // Each failure above returns before this commit.
  if (auto st = tx->commit(); !st) return fail("Failed to commit workspace session transaction: " + st.error());
  return session;
}

}  // namespace vexa::workspace
