// Acting on one run (cancel, retry) and compacting a session on request (its Stop, and whether one is under way).
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/events/events.hpp"
#include "assistant/records/results.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/runs/session_inputs.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"
#include "util/log.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;

rt::Task<Result<ar::AssistantRun>> cancel_run(AppState& state, std::string run_id) {
  auto found = co_await locate_assistant_run(state, std::move(run_id));
  if (!found) co_return fail(std::move(found.error()));
  ar::AssistantRun& run = found->run;
  // A run that has ended, with warnings too, keeps its outcome.
  if (!ar::is_active(run.status)) co_return std::move(run);
  // Its task finishes it and announces the cancellation. Without one, this command ends
  // the row; a run that registers meanwhile starts stopped.
  auto stop = state.runs->cancellations().stop_run(run.id);
  if (stop.reached_run()) co_return std::move(run);
  // Its task ended but its ending could not be stored: that ending is the answer, stored
  // now where there is room.
  if (auto ended = co_await state.runs->stop_unstored_run(found->db, run.id)) co_return std::move(*ended);

  auto session = co_await repo::load_assistant_session(found->db, run.session_id);
  if (!session) co_return fail(std::move(session.error()));
  if (!*session) co_return fail(ErrorKind::Other, "Assistant session not found: " + run.session_id);
  auto cancelled = co_await repo::cancel_assistant_run_if_active(found->db, run.id);
  if (!cancelled) co_return fail(std::move(cancelled.error()));
  if (!cancelled->changed) co_return std::move(cancelled->run);
  if (auto st = assistant::emit_logged(state.events, **session, cancelled->run.id, ar::RunCancelled{cancelled->run});
      !st)
    co_return fail(std::move(st.error()));
  // No task of the run will start the follow-up: the messages that waited behind it get
  // their run now, as after any ending.
  if (auto next = co_await state.runs->start_queued_followup_run(found->db, run.session_id); !next)
    log::warn("vexa_lib::commands::assistant",
              "Failed to start queued assistant follow-up after Stop session_id={} error={}", run.session_id,
              next.error());
  co_return std::move(cancelled->run);
}

rt::Task<Result<ar::AssistantRun>> retry_run(AppState& state, std::string run_id, std::string connection_id) {
  auto found = co_await locate_assistant_run(state, std::move(run_id));
  if (!found) co_return fail(std::move(found.error()));
  auto session = co_await repo::load_assistant_session(found->db, found->run.session_id);
  if (!session) co_return fail(std::move(session.error()));
  if (!*session) co_return fail(ErrorKind::Other, "Assistant session not found: " + found->run.session_id);
  auto connection = assistant::runs::get_provider_connection(*state.config, connection_id);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return co_await state.runs->submit_retry(std::move(found->db), std::move(**session), std::move(*connection));
}

rt::Task<Result<ar::CompactSessionResult>> compact_session(AppState& state, std::string session_id,
                                                           std::string connection_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  auto connection = assistant::runs::get_provider_connection(*state.config, connection_id);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return co_await state.runs->compact_session(std::move(found->db), std::move(found->session.id),
                                                 std::move(*connection));
}

// Stop for a compaction the user asked for: whether one of the session was under way.
rt::Task<Result<bool>> cancel_compaction(AppState& state, std::string session_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  co_return state.runs->stop_compaction(found->session.id);
}

rt::Task<Result<ar::CompactionState>> compaction_state(AppState& state, std::string session_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  auto started = state.runs->compaction_started_at(found->session.id);
  co_return ar::CompactionState{started.has_value(), started};
}

}  // namespace

AsyncOutcome assistant_cancel_run(CommandCall& c) { return async_command<&cancel_run, Req<std::string, "runId">>(c); }
AsyncOutcome assistant_retry_run(CommandCall& c) {
  return async_command<&retry_run, Req<std::string, "runId">, Req<std::string, "connectionId">>(c);
}
AsyncOutcome assistant_compact_session(CommandCall& c) {
  return async_command<&compact_session, Req<std::string, "sessionId">, Req<std::string, "connectionId">>(c);
}
AsyncOutcome assistant_cancel_compaction(CommandCall& c) {
  return async_command<&cancel_compaction, Req<std::string, "sessionId">>(c);
}
AsyncOutcome assistant_compaction_state(CommandCall& c) {
  return async_command<&compaction_state, Req<std::string, "sessionId">>(c);
}

}  // namespace vexa::commands
