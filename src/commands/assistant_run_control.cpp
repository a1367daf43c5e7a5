// Acting on one run (cancel, retry) and compacting a session on request.
#include "assistant/compaction.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/records/results.hpp"
#include "assistant/repository/async.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"
#include "commands/assistant_runs.hpp"
#include "commands/assistant_session_lock.hpp"
#include "db/transaction.hpp"
#include "lib/app_state.hpp"
#include "lib/command_args.hpp"
#include "lib/run_cancellation.hpp"
#include "util/time.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;

// Only a run that is still active is changed: a run that ended meanwhile keeps its outcome.
constexpr std::string_view kCancelIfActive = R"(
        UPDATE assistant_runs
        SET status = '"cancelled"', error = NULL, completed_at = ?
        WHERE id = ? AND status IN ('"queued"', '"running"', '"waiting_for_tool"')
        )";

// The run as stored afterwards, and whether this call cancelled it.
struct CancelOutcome {
  ar::AssistantRun run;
  bool changed = false;
};

Result<CancelOutcome> cancel_if_active(db::Connection& c, const std::string& run_id) {
  constexpr std::string_view prefix = "Failed to update run status: ";
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(std::string(prefix) + tx.error());
  auto st = c.prepare(kCancelIfActive);
  if (!st) return fail(std::string(prefix) + st.error());
  st->bind_all(now_ms(), run_id);
  auto n = st->execute();
  if (!n) return fail(std::string(prefix) + n.error());
  auto run = repo::load_assistant_run(c, run_id);
  if (!run) return fail("Failed to load updated run: " + run.error());
  if (!*run) return fail("Failed to load updated run: no rows returned by a query that expected to return at least one row");
  if (*n > 0)
    if (auto t = repo::touch_assistant_session(c, (*run)->session_id); !t) return fail(std::string(prefix) + t.error());
  if (auto done = tx->commit(); !done) return fail(std::string(prefix) + done.error());
  return CancelOutcome{std::move(**run), *n > 0};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Task<Result<ar::AssistantRun>> cancel_run(AppState& state, std::string run_id) {
  auto found = co_await locate_assistant_run(state, std::move(run_id));
  if (!found) co_return fail(std::move(found.error()));
  ar::AssistantRun& run = found->run;
  // A run that has ended, with warnings too, keeps its outcome.
  if (!ar::is_active(run.status)) co_return std::move(run);
  // Its task finishes it and announces the cancellation.
  if (cancel_registered_run(run.id)) co_return std::move(run);

  auto session = co_await repo::load_assistant_session(found->db, run.session_id);
  if (!session) co_return fail(std::move(session.error()));
  if (!*session) co_return fail("Assistant session not found: " + run.session_id);
  auto cancelled = co_await found->db.run("Failed to update run status: ",
                                          [&](db::Connection& c) { return cancel_if_active(c, run.id); });
  if (!cancelled) co_return fail(std::move(cancelled.error()));
  if (!cancelled->changed) co_return std::move(cancelled->run);
  if (auto st = emit_logged(state, **session, cancelled->run.id, ar::RunCancelled{cancelled->run}); !st)
    co_return fail(std::move(st.error()));
  co_return std::move(cancelled->run);
}

rt::Task<Result<ar::AssistantRun>> retry_run(AppState& state, std::string run_id, std::string connection_id) {
  auto found = co_await locate_assistant_run(state, std::move(run_id));
  if (!found) co_return fail(std::move(found.error()));
  auto session = co_await repo::load_assistant_session(found->db, found->run.session_id);
  if (!session) co_return fail(std::move(session.error()));
  if (!*session) co_return fail("Assistant session not found: " + found->run.session_id);
  auto connection = get_provider_connection(state, connection_id);
  if (!connection) co_return fail(std::move(connection.error()));

  auto lock = co_await lock_session((*session)->id);
  repo::NewRun new_run;
  new_run.session_id = (*session)->id;
  new_run.status = ar::RunStatus::Queued;
  new_run.trigger = ar::RunTrigger::Retry;
  new_run.connection_id = connection->id;
  new_run.protocol_id = connection->protocol_id;
  new_run.model_id = connection->model_id;
  // A second run beside an active one would answer the same history twice.
  auto created = co_await repo::insert_assistant_run_if_idle(found->db, std::move(new_run));
  if (!created) co_return fail(std::move(created.error()));
  if (!*created) co_return fail("Wait for the current assistant run to finish before retrying.");
  ar::AssistantRun run = std::move(**created);
  spawn_assistant_run(state, found->db, run.session_id, run.id, ar::RunTrigger::Retry, connection->id, std::nullopt);
  if (auto st = emit_logged(state, **session, run.id, ar::RunQueued{run}); !st) co_return fail(std::move(st.error()));
  co_return run;
}

rt::Task<Result<ar::CompactSessionResult>> compact_session(AppState& state, std::string session_id,
                                                           std::string connection_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  auto connection = get_provider_connection(state, connection_id);
  if (!connection) co_return fail(std::move(connection.error()));
  ar::AssistantSession session = found->session;
  auto busy = co_await repo::count_active_assistant_runs(found->db, session.id);
  if (!busy) co_return fail(std::move(busy.error()));
  if (*busy) co_return fail("Wait for the current assistant run to finish before compacting.");

  std::optional<std::string> workspace_dir;
  if (session.context.workspace_id)
    if (auto root = find_workspace_entry(*state.workspace_registry, *session.context.workspace_id))
      workspace_dir = root->string();
  auto compacted =
      co_await assistant::compact_session_history(state, found->db, session, *connection, ar::CompactionTrigger::Manual,
                                                  true, std::nullopt, std::move(workspace_dir));
  if (!compacted) co_return fail(std::move(compacted.error()));
  if (!*compacted) co_return ar::CompactSessionResult{};

  // The CLI's own session summarised away: its next turn starts a fresh one.
  auto& ctx = session.context;
  if (assistant::providers::is_cli_protocol(connection->protocol_id) && (ctx.cli_session_id || ctx.cli_session_provider)) {
    ctx.cli_session_id.reset();
    ctx.cli_session_provider.reset();
    session.updated_at = now_ms();
    auto stored = co_await repo::update_assistant_session(found->db, session);
    if (!stored) co_return fail(std::move(stored.error()));
    session = std::move(*stored);
  }
  ar::CompactSessionResult result{(*compacted)->compaction, (*compacted)->summary_message};
  if (auto st = emit_logged(state, session, std::nullopt,
                            ar::SessionCompacted{(*compacted)->compaction, (*compacted)->summary_message});
      !st)
    co_return fail(std::move(st.error()));
  co_return result;
}

#pragma GCC diagnostic pop

}  // namespace

AsyncOutcome assistant_cancel_run(CommandCall& c) { return async_command<&cancel_run, Req<std::string, "runId">>(c); }
AsyncOutcome assistant_retry_run(CommandCall& c) {
  return async_command<&retry_run, Req<std::string, "runId">, Req<std::string, "connectionId">>(c);
}
AsyncOutcome assistant_compact_session(CommandCall& c) {
  return async_command<&compact_session, Req<std::string, "sessionId">, Req<std::string, "connectionId">>(c);
}

}  // namespace vexa::commands
