/*
 * Carries a run from its queued row to a stored ending. Beginning fills the shared RunLife with
 * session, connection and agent root, then marks the row running, so it has to come before
 * everything else here. A driver then works on that state, may use the one context-limit recovery,
 * and closes through finish_run; settle_unfinished_run is the fallback for a run that left with an
 * error and no ending. What compaction did is kept in the RunLife until the failure text is made
 * from it.
 */
#include "assistant/engine/run/lifecycle.hpp"

#include <fmt/format.h>

#include "assistant/engine/run/run_endings.hpp"
#include "assistant/engine/run/run_error.hpp"
#include "assistant/events/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/services/app_services.hpp"
#include "util/log.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::assistant {

namespace {

constexpr std::string_view kLifecycleLog = "vexa_lib::assistant::engine";

// The one place a run tells a context limit from any other failure.
bool is_context_limit(ErrorKind kind) { return calls_for_compaction(kind); }

}  // namespace

// The result of sending is dropped on purpose: an event that can't be delivered does not change
// how the run goes on or ends.
void RunLife::emit(records::AssistantUiEvent event) const {
  (void)emit_assistant_event(ctx.app.events, session, req.run_id, std::move(event));
}

// The checks that can refuse a run come before the status update, so a refused run's row is still
// as the caller queued it, and settle_unfinished_run can fail it.
boost::asio::awaitable<std::expected<Begun, AssistantRunError>> begin_run(RunLife& life) {
  auto& ctx = life.ctx;
  auto& req = life.req;
  auto session = co_await repository::load_assistant_session(ctx.db, req.session_id);
  // Two layers: the outer one is a failed read, the inner empty optional is a session that does
  // not exist.
  if (!session) co_return persistence_error(std::move(session.error().text));
  if (!*session) co_return std::unexpected(AssistantRunError(SessionNotFound{req.session_id}));
  life.session = std::move(**session);
  // From here on settle_unfinished_run may act; an error returned above leaves it nothing to do.
  life.session_loaded = true;

  // Having no config counts the same as an unknown connection id.
  auto connection = ctx.app.config ? ctx.app.config->find_provider_connection(req.connection_id) : std::nullopt;
  if (!connection) co_return std::unexpected(AssistantRunError(ProviderNotConfigured{req.connection_id}));
  life.connection = std::move(*connection);

  // A session without an agent workspace goes on with agent_root empty, but one that names a
  // workspace must find it.
  if (const auto& agent_ws = life.session.context.agent_workspace_id) {
    auto root = find_workspace_entry(*ctx.app.workspace_registry, *agent_ws);
    if (!root) co_return persistence_error(fmt::format("workspace {} no longer exists or failed to load", *agent_ws));
    life.agent_root = std::move(*root);
  }

  auto stored = co_await repository::load_assistant_run(ctx.db, req.run_id);
  if (!stored) co_return persistence_error(std::move(stored.error().text));
  auto found = make_run_not_found_error(std::move(*stored), req.run_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->connection_id != req.connection_id)
    co_return std::unexpected(AssistantRunError(RunConnectionMismatch{req.run_id}));

  auto running =
      co_await repository::update_assistant_run_status(ctx.db, req.run_id, records::RunStatus::Running, std::nullopt);
  if (!running) co_return persistence_error(std::move(running.error().text));
  // Only an active row moves to running: one stopped before its run could start keeps
  // its ending (already announced) and is not driven on.
  if (running->status != records::RunStatus::Running) {
    log::info(kLifecycleLog, "Assistant run {} ended before it started; not driven", req.run_id);
    if (ctx.ended) *ctx.ended = true;
    co_return Begun::Ended;
  }
  life.emit(records::RunStarted{std::move(*running)});

  // Looked at only after run_started went out, so a run cancelled early still shows a start before
  // its end. No usage is given, since no turn has run.
  if (req.cancel.is_cancelled()) {
    auto cancelled = co_await finish_run(life, RunEnding::cancelled(std::nullopt));
    if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
    co_return Begun::Ended;
  }
  co_return Begun::Running;
}

namespace {

// Cancelled and failed runs go through run_endings.cpp, which also closes open tool calls; a
// completed run leaves the switch and is stored below.
boost::asio::awaitable<RunOutcome> store_ending(RunLife& life, RunEnding ending) {
  switch (ending.kind) {
    case RunEnding::Kind::Cancelled:
      co_return co_await cancel_provider_run(life.ctx, life.session, life.req.run_id, ending.usage);
    case RunEnding::Kind::Failed:
      co_return co_await fail_provider_run(life.ctx, life.session, life.req.run_id, std::move(ending.failure),
                                           ending.usage);
    case RunEnding::Kind::Completed: break;
  }
  auto notices = life.shared->notices.take();
  // Worked out before the notices are moved into the call: with no notices the run is Completed,
  // with one or more CompletedWithWarnings.
  auto status = notices.empty() ? records::RunStatus::Completed : records::RunStatus::CompletedWithWarnings;
  auto finished = co_await repository::finish_assistant_run(life.ctx.db, life.req.run_id, status, ending.usage,
                                                            std::nullopt, std::move(notices));
  if (!finished) co_return persistence_error(std::move(finished.error().text));
  life.emit(records::RunCompleted{std::move(*finished)});
  co_return RunOutcome{};
}

}  // namespace

boost::asio::awaitable<RunOutcome> finish_run(RunLife& life, RunEnding ending) {
  auto stored = co_await store_ending(life, std::move(ending));
  // Set only after a successful store, so after a failed one the owner still knows the row lacks
  // its ending.
  if (stored && life.ctx.ended) *life.ctx.ended = true;
  co_return stored;
}

boost::asio::awaitable<void> settle_unfinished_run(RunLife& life, const AssistantRunError& error) {
  if (!life.session_loaded) co_return;
  auto stored = co_await repository::load_assistant_run(life.ctx.db, life.req.run_id);
  if (!stored || !*stored) co_return;
  // The row is read afresh because an ending may already be stored: a run cancelled in begin_run
  // is no longer active and is left alone. The session check keeps a request with another
  // session's run id from failing that run.
  if ((*stored)->session_id != life.session.id || !records::is_active((*stored)->status)) co_return;
  auto failed = co_await finish_run(
      life, RunEnding::failed(Error{run_error_kind(error), fmt_run_start_error(error)}, life.usage));
  if (!failed)
    log::error(kLifecycleLog, "Failed to store the end of a failed run run_id={} error={}", life.req.run_id,
               fmt_run_start_error(failed.error()));
}

bool start_context_limit_recovery(RunLife& life, ErrorKind error) {
  if (life.recovered || !is_context_limit(error)) return false;
  // Marked before the compaction is tried, so whatever comes of it, a second context limit returns
  // false and the run fails.
  life.recovered = true;
  log::info(kLifecycleLog,
            "A context limit was reported; compacting the history and trying again protocol={} run_id={}",
            life.connection.protocol_id, life.req.run_id);
  return true;
}

Recovery end_context_limit_recovery(RunLife& life, CompactionEnd end, std::string error) {
  switch (end) {
    case CompactionEnd::Compacted: return Recovery::Retry;
    case CompactionEnd::Cancelled: return Recovery::Cancelled;
    case CompactionEnd::NothingToCompact:
      log::warn(kLifecycleLog, "Context-limit recovery found no compactable history session_id={} run_id={}",
                life.session.id, life.req.run_id);
      // An earlier failure stays: if a compaction failed before and the recovery now finds
      // nothing, the text still tells of the failure.
      if (life.compaction.kind == ContextCompactionOutcome::Kind::NoneRecorded)
        life.compaction = ContextCompactionOutcome::nothing_to_compact();
      return Recovery::Fail;
    case CompactionEnd::Failed:
      log::warn(kLifecycleLog, "Context-limit recovery compaction failed session_id={} run_id={} error={}",
                life.session.id, life.req.run_id, error);
      note_compaction_failed(life, std::move(error));
      return Recovery::Fail;
  }
  return Recovery::Fail;
}

void note_compaction_failed(RunLife& life, std::string error) {
  // Replaces "none recorded" and "nothing to compact", but after failures A and then B, A is kept.
  if (life.compaction.kind != ContextCompactionOutcome::Kind::Failed)
    life.compaction = ContextCompactionOutcome::failed(std::move(error));
}

// Reads life.compaction, so call it after the recovery has recorded its result.
std::string run_failure_text(const RunLife& life, std::string_view subject, ErrorKind kind, std::string_view error) {
  if (is_context_limit(kind)) return format_context_limit_failure(subject, kind, error, life.compaction);
  return std::string(error);
}

}  // namespace vexa::assistant
