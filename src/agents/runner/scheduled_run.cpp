/*
 * Turns a due automation into an assistant run within the session that belongs to it.
 * run_automation picks the usable provider connections, finds or creates the session, brings its
 * stored context in line with the configuration, and then tries the connections in order until one
 * succeeds or a failure has left something visible. The automation id in the session context ties
 * later ticks to the same conversation. Failures before the attempts come back as an
 * AgentRunnerError, a busy session as AutomationDeferred, and the result of the attempts as an
 * AutomationOutcome.
 */
#include "agents/runner/scheduled_run.hpp"

#include "assistant/events/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/services/app_services.hpp"
#include "config/templates.hpp"
#include "json/codec.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::agents {
namespace ar = assistant::records;
namespace repo = assistant::repository;

namespace {

AgentRunnerError err(AgentRunnerError::Kind k, std::string detail) { return AgentRunnerError{k, std::move(detail)}; }
using Kind = AgentRunnerError::Kind;

// Builds the context from the configuration alone; run_automation adds what only the stored
// session knows before it compares the two.
ar::SessionContext wanted_context(const WorkspaceSessionSetup& setup, const std::string& space_id,
                                  const std::string& room_id, std::vector<ar::WorkspaceAgentSummary> roster) {
  ar::SessionContext c;
  c.tool_scopes = config::agent_tool_groups(setup.execution);
  c.mcp_server_ids = setup.mcp_server_ids;
  c.execution = setup.execution;
  c.workspace_agents = std::move(roster);
  // An empty id is left unset, not stored as empty text.
  if (!space_id.empty()) c.space_id = space_id;
  if (!room_id.empty()) c.room_id = room_id;
  c.workspace_id = setup.workspace_id;
  // find_automation_session matches on this field; without it each tick would fail to find its
  // session and create another.
  c.automation_id = setup.id;
  c.agent_workspace_id = setup.workspace_id;
  c.automation_name = setup.name;
  return c;
}

// Compares the written JSON, so whatever the codec writes counts, list order included: the same
// roster in another order is a change.
bool same_context(const ar::SessionContext& a, const ar::SessionContext& b) {
  return json::to_compact(a) == json::to_compact(b);
}

// Whether the failed run produced nothing a user could see: no tool call and no assistant
// content beyond blank text and thinking.
rt::Task<Result<bool>> can_fall_back(db::WorkspaceDb db, const std::string& session_id, const std::string& run_id) {
  auto calls = co_await repo::list_assistant_tool_calls(db, session_id, run_id);
  if (!calls) co_return fail(calls.error());
  // A tool call may already have had effects, so repeating the work on another connection is ruled
  // out whatever the messages say.
  if (!calls->empty()) co_return false;
  auto run = co_await repo::load_assistant_run(db, run_id);
  if (!run) co_return fail(run.error());
  auto messages = co_await repo::list_assistant_messages(db, session_id);
  if (!messages) co_return fail(messages.error());
  // The list covers the whole session, so the run's times pick out its messages, both ends
  // included: for a run from 1000 to 2000, a message at 900 is skipped and one at 2000 counts.
  // With no end time the window stays open; with no run row it covers everything.
  std::int64_t from = *run ? (*run)->started_at : 0;
  std::optional<std::int64_t> to = *run ? (*run)->completed_at : std::nullopt;
  for (const auto& m : *messages) {
    if (m.role != ar::MessageRole::Assistant || m.created_at < from || (to && m.created_at > *to)) continue;
    for (const auto& part : m.content) {
      if (std::holds_alternative<ar::ThinkingPart>(part)) continue;
      if (const auto* t = std::get_if<ar::TextPart>(&part); t && trim_white_space(t->text).empty()) continue;
      // Reached by text that is not blank and by any other kind of part; one such part is enough
      // to stop the fallback.
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

std::string AgentRunnerError::text() const {
  switch (kind) {
    case Kind::InstanceNotFound: return "Agent instance not found: " + detail;
    case Kind::AgentConfigNotFound: return "Agent config not found: " + detail;
    case Kind::Persistence: return "Assistant persistence failed: " + detail;
    case Kind::Session: return "Assistant session failed: " + detail;
    case Kind::NoProvider: return "No provider configured: " + detail;
  }
  // Reached only by a kind that none of the cases names.
  return detail;
}

// Takes its arguments by value, since the coroutine must own them while it is suspended. If
// several sessions carry the id, the most recently updated one wins; none is an empty optional,
// not an error.
rt::Task<std::expected<std::optional<ar::AssistantSession>, AgentRunnerError>> find_automation_session(
    db::WorkspaceDb db, std::string agent_id) {
  // Newest update first.
  auto sessions = co_await repo::list_assistant_sessions(std::move(db));
  if (!sessions) co_return std::unexpected(err(Kind::Persistence, sessions.error().text));
  for (auto& s : *sessions)
    if (s.context.automation_id && *s.context.automation_id == agent_id)
      co_return std::optional<ar::AssistantSession>(std::move(s));
  co_return std::optional<ar::AssistantSession>();
}

// Keeps the order of the agent's own list, which becomes the order of attempts in run_automation:
// for a, b, c with b disabled, the result is a, c. A successful result is never empty.
std::expected<std::vector<config::ProviderConnection>, AgentRunnerError> resolve_agent_provider_connection(
    assistant::AppServices& app, const WorkspaceSessionSetup& setup) {
  auto all = app.config->list_provider_connections();
  std::vector<config::ProviderConnection> out;
  for (const auto& id : setup.provider_connection_ids) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.id == id; });
    if (it == all.end()) {
      log::warn(kRunnerLog, "Skipping missing provider connection agent_id={} connection_id={}", setup.id, id);
      continue;
    }
    if (!it->enabled) {
      log::warn(kRunnerLog, "Skipping disabled provider connection agent_id={} connection_id={}", setup.id, id);
      continue;
    }
    out.push_back(*it);
  }
  // Its own usable ones lead, the first being the one it runs on anywhere; with none, the
  // default it runs on in its conversation and its tasks.
  if (out.empty())
    if (const auto* c = config::agent_provider_connection(all, setup.provider_connection_ids)) {
      log::info(kRunnerLog,
                "Agent has no usable provider connection of its own; using the default agent_id={} "
                "connection_id={}",
                setup.id, c->id);
      out.push_back(*c);
    }
  if (out.empty()) return std::unexpected(err(Kind::NoProvider, setup.id));
  return out;
}

// The app and the summaries loader are held by reference and must outlive the awaited call; the
// rest is owned by the coroutine.
rt::Task<AutomationResult> run_automation(assistant::AppServices& app, const AgentSummariesLoader& summaries,
                                          std::string space_id, std::string room_id, WorkspaceSessionSetup setup,
                                          db::WorkspaceDb db) {
  auto candidates = resolve_agent_provider_connection(app, setup);
  if (!candidates) co_return std::unexpected(candidates.error());

  std::vector<ar::WorkspaceAgentSummary> roster;
  // The roster is optional: if it cannot be loaded, the run goes ahead with an empty one.
  if (!setup.workspace_id.empty() && summaries) {
    if (auto r = summaries(setup.workspace_id)) roster = std::move(*r);
    else
      log::warn(kRunnerLog, "Failed to load workspace agent summaries for scheduled run: {} workspace_id={}", r.error(),
                setup.workspace_id);
  }
  ar::SessionContext wanted = wanted_context(setup, space_id, room_id, std::move(roster));

  auto found = co_await find_automation_session(db, setup.id);
  if (!found) co_return std::unexpected(found.error());
  ar::AssistantSession session;
  if (*found) {
    session = std::move(**found);
    // Taken over before the comparison. Otherwise values that live only in the stored session
    // would look like a difference and be overwritten by the update.
    ar::carry_cli_session(wanted, session.context);
    wanted.inter_agent_call = session.context.inter_agent_call;
    // Written only when the title or context differs, so an unchanged session keeps its update
    // time and its place in the newest-first list.
    if (!(session.title && *session.title == setup.name && same_context(session.context, wanted))) {
      session.title = setup.name;
      session.context = std::move(wanted);
      session.updated_at = now_ms();
      auto updated = co_await repo::update_assistant_session(db, session);
      if (!updated) co_return std::unexpected(err(Kind::Persistence, updated.error().text));
      session = std::move(*updated);
    }
  } else {
    auto created =
        co_await repo::insert_assistant_session(db, ar::SessionKind::Interactive, setup.name, std::move(wanted));
    if (!created) co_return std::unexpected(err(Kind::Session, created.error().text));
    session = std::move(*created);
  }
  // Sent for a session that was found as well as for a new one. A failure ends the tick before any
  // run row exists.
  if (auto s = assistant::emit_assistant_event(app.events, session, std::nullopt, ar::SessionCreated{session}); !s)
    co_return std::unexpected(err(Kind::Session, s.error().text));

  std::optional<std::string> last_error;
  bool succeeded = false;
  // Raised as each attempt is logged, so further down the loop body it is 1 for the first
  // connection, 2 for the second.
  std::size_t index = 0;
  for (const auto& conn : *candidates) {
    log::info(
        kRunnerLog,
        "Starting scheduled assistant run session_id={} connection_id={} protocol_id={} model_id={} fallback_index={}",
        session.id, conn.id, conn.protocol_id, conn.model_id, index++);
    repo::NewRun new_run{.session_id = session.id,
                         .status = ar::RunStatus::Queued,
                         .trigger = ar::RunTrigger::Scheduled,
                         .connection_id = conn.id,
                         .protocol_id = conn.protocol_id,
                         .model_id = conn.model_id};
    // Stored only while the session is idle, under its lock, as a sent message is: a
    // message sent meanwhile either waits behind this run or has started its own.
    std::optional<ar::AssistantRun> created;
    {
      auto lock = co_await app.runs->lock_idle_session(db, session.id, "The session is busy with an active run");
      // Refused means the session is busy: created then stays empty and the branch below decides.
      // Any other lock error ends the attempts.
      if (!lock && !lock.error().is(ErrorKind::Refused))
        co_return AutomationOutcome(std::unexpected(err(Kind::Persistence, std::move(lock.error().text))));
      if (lock) {
        // Tested again in the insert's transaction, which another process may share.
        auto inserted = co_await repo::insert_assistant_run_if_idle(db, std::move(new_run));
        if (!inserted) co_return AutomationOutcome(std::unexpected(err(Kind::Persistence, inserted.error().text)));
        created = std::move(*inserted);
      }
    }
    // Empty in two cases: the lock was refused, or the insert found the session no longer idle.
    if (!created) {
      log::info(kRunnerLog, "Workspace session is busy with an active run; deferring scheduled tick session_id={}",
                session.id);
      // On the first attempt nothing has run yet, so the whole tick can be put off. Later, an
      // earlier connection has already failed, and the tick ends with that error instead of
      // repeating it.
      if (index == 1) co_return AutomationDeferred{};
      break;  // a message run took the session between two attempts: it answers the user
    }
    // The lock's block has closed by now, so the session lock is not held while the run executes;
    // the stored row is what marks the session as busy.
    assistant::runs::RunToExecute exec{.session_id = session.id,
                                       .run_id = created->id,
                                       .connection_id = conn.id,
                                       .trigger = ar::RunTrigger::Scheduled,
                                       .session = session,
                                       .row = created};
    auto outcome = co_await app.runs->execute_run(db, std::move(exec));
    const std::string& run_id = created->id;
    if (outcome) {
      succeeded = true;
      break;
    }
    last_error = assistant::fmt_run_start_error(outcome.error());
    auto fallback = co_await can_fall_back(db, session.id, run_id);
    if (!fallback) co_return AutomationOutcome(std::unexpected(err(Kind::Persistence, fallback.error().text)));
    log::warn(kRunnerLog, "Scheduled assistant run failed run_id={} connection_id={} can_fallback={} error={}", run_id,
              conn.id, *fallback, *last_error);
    // Another connection is tried only if this one left nothing visible; otherwise the user could
    // see two answers to one scheduled run.
    if (!*fallback) break;
  }

  // Messages may have queued behind the scheduled run, so this follows success and failure alike.
  // An error here is logged and does not change the outcome of the run.
  auto followup = co_await app.runs->start_queued_followup_run(db, session.id);
  if (!followup)
    log::error(kRunnerLog, "{} session_id={} error={}",
               succeeded ? "Failed to start queued assistant follow-up after scheduled run"
                         : "Failed to start queued assistant follow-up after failed scheduled run",
               session.id, followup.error());
  if (succeeded) co_return AutomationOutcome();
  // Carries the error of the last attempt that ran, since a break for a busy session leaves
  // last_error as it was.
  co_return AutomationOutcome(std::unexpected(err(Kind::Session, last_error.value_or("scheduled run failed"))));
}

}  // namespace vexa::agents
