/*
 * Drives one queued run through the engine in a detached task, then takes the session's lock and
 * decides whether waiting messages need another run. That follow-up is spawned through the same
 * path, so a session with waiting messages goes from run to run without a new command. The
 * session's lock orders starter and task: the task first takes and drops it, so events emitted
 * under the lock come before the run's own. Opening a workspace database feeds sessions left with
 * pending messages into the same follow-up decision.
 */
#include "commands/assistant_runs.hpp"

#include <mutex>
#include <shared_mutex>

#include "assistant/engine.hpp"
#include "assistant/events.hpp"
#include "assistant/repository/async.hpp"
#include "commands/assistant_lookup.hpp"
#include "commands/assistant_session_lock.hpp"
#include "config/workspace_file.hpp"
#include "db/cache.hpp"
#include "lib/app_state.hpp"
#include "lib/run_cancellation.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/time.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;

// Grouping gives a session once however many messages it has waiting, placed by its earliest one:
// with A queued at 5 and 9 and B at 7, the order is A, B.
constexpr std::string_view kPendingSessions = R"(
        SELECT session_id
        FROM assistant_message_queue
        WHERE status = 'pending'
        GROUP BY session_id
        ORDER BY MIN(queued_at) ASC
        )";

// An error in preparing, stepping or reading a row drops the ids gathered so far, so the caller
// gets either the full list or an error, not a part of it.
Result<std::vector<std::string>> list_sessions_with_pending_messages(db::Connection& c) {
  constexpr std::string_view prefix = "Failed to list sessions with queued messages: ";
  auto st = c.prepare(kPendingSessions);
  if (!st) return fail(std::string(prefix) + st.error());
  std::vector<std::string> ids;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::string(prefix) + more.error());
    if (!*more) return ids;
    auto id = st->row().text(0);
    if (!id) return fail(std::string(prefix) + id.error());
    ids.push_back(std::move(*id));
  }
}

// The compact JSON text serves as the value to compare, so two configurations count as equal when
// they serialise alike.
std::string execution_json(const config::ExecutionCapabilityConfig& e) { return json::to_compact(e); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One run from its queued row to its end, then the follow-up decision. The registration
// lives until that decision is made, so the run stays cancellable until its task ends.
rt::Task<void> drive_assistant_run(AppState& state, db::WorkspaceDb db, std::string session_id, std::string run_id,
                                   ar::RunTrigger trigger, std::string connection_id,
                                   std::optional<std::string> trigger_message_id,
                                   RunCancellationRegistration registration) {
  {
    // Whoever started the run holds the lock until the run is announced.
    auto lock = co_await lock_session(session_id);
  }
  // A returned error and a thrown std::exception both end up here as text, so the steps after the
  // run still happen whichever way the engine failed.
  std::optional<std::string> engine_error;
  try {
    assistant::RunContext context{state, db, nullptr};
    // The session and run ids are copied, not moved, because both are needed after the run: one
    // for the follow-up, the other for the error log.
    assistant::AssistantRunRequest request{session_id,         connection_id,        run_id,
                                           trigger_message_id, registration.token(), trigger};
    auto outcome = co_await assistant::execute_assistant_run(std::move(context), std::move(request));
    if (!outcome) engine_error = assistant::fmt_run_start_error(outcome.error());
  } catch (const std::exception& e) {
    engine_error = e.what();
  }
  if (engine_error) log::error(kAssistantLog, "Assistant engine error for run {}: {}", run_id, *engine_error);
  // The run held its whole history (records, the request body); without this the heap
  // keeps that high-water mark resident, growing with the session.
  release_free_memory();

  // This form takes the session's lock itself, so the lock taken at the top must already be gone;
  // its block ends before the run starts for that reason too.
  auto next = co_await start_queued_followup_run(state, db, session_id);
  if (!next)
    log::error(kAssistantLog, "Failed to start queued assistant follow-up session_id={} error={}", session_id,
               next.error());
}

#pragma GCC diagnostic pop

}  // namespace

Status emit_logged(const AppState& state, const ar::AssistantSession& session, std::optional<std::string_view> run_id,
                   ar::AssistantUiEvent event) {
  // The name is read before the event is moved into the emit call, because the warning needs it
  // afterwards.
  std::string_view type = ar::event_type(event);
  auto st = assistant::emit_assistant_event(state, session, run_id, std::move(event));
  if (!st)
    log::warn(kAssistantLog, "Failed to emit assistant event event={} session_id={} error={}", type, session.id,
              st.error());
  return st;
}

Result<assistant::providers::ProviderConnection> get_provider_connection(const AppState& state, std::string_view id) {
  auto found = state.config->find_provider_connection(id);
  if (!found) return fail("Provider connection not found: " + std::string(id));
  return std::move(*found);
}

// Reads the workspace's configuration from its root on each call and looks for the agent by the
// session's automation id. Only a configuration that cannot be loaded is an error. An unknown
// workspace, or an agent no longer listed, gives none, and the session then keeps the capabilities
// stored with it.
Result<std::optional<config::ExecutionCapabilityConfig>> refresh_session_execution(const AppState& state,
                                                                                   const ar::AssistantSession& session) {
  using Out = std::optional<config::ExecutionCapabilityConfig>;
  const auto& ctx = session.context;
  if (!ctx.automation_id) return Out();
  auto workspace_id = session_workspace_id(ctx);
  if (!workspace_id) return Out();
  auto root = find_workspace_entry(*state.workspace_registry, *workspace_id);
  if (!root) return Out();
  auto cfg = config::load_workspace_config(*root);
  if (!cfg) return fail(cfg.error().text());
  for (const auto& agent : cfg->agents) {
    if (agent.id != *ctx.automation_id) continue;
    // Equal capabilities give none, which spares the caller a write of the session row.
    if (execution_json(agent.execution) == execution_json(ctx.execution)) return Out();
    return Out(agent.execution);
  }
  return Out();
}

void spawn_assistant_run(AppState& state, db::WorkspaceDb db, std::string session_id, std::string run_id,
                         ar::RunTrigger trigger, std::string connection_id,
                         std::optional<std::string> trigger_message_id) {
  // Registered before the task is scheduled, so a stop that arrives before the task's first step
  // already finds the run. It must also come before the run id is moved away below. The task then
  // owns the registration.
  auto registration = register_run_cancellation(run_id);
  // The detached task keeps a reference to the state, which therefore has to outlive it.
  rt::spawn_detached(state.runtime->executor(),
                     drive_assistant_run(state, std::move(db), std::move(session_id), std::move(run_id), trigger,
                                         std::move(connection_id), std::move(trigger_message_id),
                                         std::move(registration)),
                     "assistant run");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Task<Result<std::optional<ar::AssistantRun>>> start_queued_followup_run(AppState& state, db::WorkspaceDb db,
                                                                            std::string session_id) {
  auto lock = co_await lock_session(session_id);
  co_return co_await start_queued_followup_run_locked(state, std::move(db), std::move(session_id));
}

// The caller must hold the session's lock throughout: the count, the reads and the start are
// separate awaits, and without the lock another command could start a run between them.
rt::Task<Result<std::optional<ar::AssistantRun>>> start_queued_followup_run_locked(AppState& state, db::WorkspaceDb db,
                                                                                   std::string session_id) {
  using Out = std::optional<ar::AssistantRun>;
  auto busy = co_await repo::count_active_assistant_runs(db, session_id);
  if (!busy) co_return fail(std::move(busy.error()));
  // Nothing is lost by returning here, since the task of an active run makes this same decision
  // when it ends.
  if (*busy) co_return Out();
  auto pending = co_await repo::list_pending_queued_messages(db, session_id);
  if (!pending) co_return fail(std::move(pending.error()));
  if (pending->empty()) co_return Out();

  auto loaded = co_await repo::load_assistant_session(db, session_id);
  if (!loaded) co_return fail(std::move(loaded.error()));
  if (!*loaded) co_return fail("Assistant session not found: " + session_id);
  ar::AssistantSession session = std::move(**loaded);
  // The agent's configuration may have changed since the session was stored, so new capabilities
  // are saved before the run is created. A failure here returns while the messages are still
  // waiting.
  auto refreshed = refresh_session_execution(state, session);
  if (!refreshed) co_return fail(std::move(refreshed.error()));
  if (*refreshed) {
    session.context.execution = std::move(**refreshed);
    session.updated_at = now_ms();
    auto stored = co_await repo::update_assistant_session(db, session);
    if (!stored) co_return fail(std::move(stored.error()));
    // The row as stored replaces the local copy, so the events below are emitted with it.
    session = std::move(*stored);
  }

  // The run and the delivery of every waiting message in one transaction: a failure
  // leaves the messages waiting and no run behind.
  std::string connection_id;
  // Builds the run from the oldest waiting message: messages queued for connections A, B and B
  // give one run on A. It also hands the connection id out through the captured variable for the
  // spawn below. The captures by reference hold because this coroutine stays suspended until the
  // call that uses them is done. A connection that is no longer configured fails the start.
  auto pick = [&state, &session_id, &connection_id](const repo::QueuedAssistantMessage& oldest) -> Result<repo::NewRun> {
    auto connection = get_provider_connection(state, oldest.connection_id);
    if (!connection) return fail(std::move(connection.error()));
    connection_id = connection->id;
    repo::NewRun run;
    run.session_id = session_id;
    run.status = ar::RunStatus::Queued;
    run.trigger = ar::RunTrigger::UserMessage;
    run.connection_id = connection->id;
    run.protocol_id = connection->protocol_id;
    run.model_id = connection->model_id;
    return run;
  };
  auto started = co_await repo::start_followup_run_for_pending(db, session_id, pick);
  if (!started) co_return fail(std::move(started.error()));
  if (!*started) co_return Out();
  ar::AssistantRun run = std::move((*started)->run);

  (void)emit_logged(state, session, run.id, ar::QueuedMessagesDelivered{std::move((*started)->message_ids)});
  // Started before it is announced: a failed announcement must not leave the run without
  // its task. The task waits for our lock, so the announcement still comes first.
  spawn_assistant_run(state, db, session_id, run.id, ar::RunTrigger::UserMessage, connection_id, std::nullopt);
  (void)emit_logged(state, session, run.id, ar::RunQueued{run});
  co_return Out(std::move(run));
}

// Sessions are handled one after another, the longest waiting first. A failure to list them ends
// the whole pass, while a failure for one session is logged and the next one still gets its turn.
rt::Task<void> resume_pending_queues(AppState& state, std::string workspace_id, db::WorkspaceDb db) {
  auto sessions = co_await db.run([&](db::Connection& c) { return list_sessions_with_pending_messages(c); });
  if (!sessions) {
    log::warn(kAssistantLog, "Failed to resume queued assistant messages workspace_id={} error={}", workspace_id,
              sessions.error());
    co_return;
  }
  for (const auto& session_id : *sessions) {
    // The list may be out of date by now, but this call checks again under the session's lock; a
    // session that meanwhile has an active run or no waiting messages gives none and is passed
    // over silently.
    auto run = co_await start_queued_followup_run(state, db, session_id);
    if (!run)
      log::warn(kAssistantLog, "Failed to resume queued assistant messages session_id={} error={}", session_id,
                run.error());
    else if (*run)
      log::info(kAssistantLog, "Resumed queued assistant messages session_id={} run_id={}", session_id, (*run)->id);
  }
}

#pragma GCC diagnostic pop

void install_assistant_run_hooks(AppState& state) {
  AppState* app = &state;
  std::unique_lock lock(state.workspace_registry->lock);
  // The hook only spawns the work, so whoever opens the database does not wait for the queues. It
  // holds a plain pointer to the state, which must outlive the registry's use of the hook.
  state.workspace_registry->on_db_opened = [app](std::string workspace_id, db::WorkspaceDb db) {
    rt::spawn_detached(app->runtime->executor(), resume_pending_queues(*app, std::move(workspace_id), std::move(db)),
                       "resume queued assistant messages");
  };
}

}  // namespace vexa::commands
