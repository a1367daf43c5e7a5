#include "assistant/runs/owner.hpp"

#include <mutex>
#include <shared_mutex>

#include "assistant/events/events.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/runs/session_inputs.hpp"
#include "assistant/services/app_services.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::assistant::runs {
namespace {
namespace ar = records;
namespace repo = repository;

// Keeps the first failure; later steps still run.
void keep_first(Status& first, Status st) {
  if (first && !st) first = std::move(st);
}

repo::NewRun queued_run(const std::string& session_id, ar::RunTrigger trigger,
                        const providers::ProviderConnection& connection) {
  repo::NewRun run;
  run.session_id = session_id;
  run.status = ar::RunStatus::Queued;
  run.trigger = trigger;
  run.connection_id = connection.id;
  run.protocol_id = connection.protocol_id;
  run.model_id = connection.model_id;
  return run;
}

// What a run whose row is still active after its task is failed with.
std::string ending_error(const RunOutcome& outcome) {
  return outcome ? std::string("The run ended without storing its end") : fmt_run_start_error(outcome.error());
}

}  // namespace

RunOwner::RunOwner(AppServices& app) : app_(app) {
  if (!app_.workspace_registry) return;
  std::unique_lock lock(app_.workspace_registry->lock);
  app_.workspace_registry->runs_of_this_process = [this](std::string_view run_id) {
    return run_of_this_process(run_id);
  };
}

RunOwner::~RunOwner() {
  if (!app_.workspace_registry) return;
  std::unique_lock lock(app_.workspace_registry->lock);
  app_.workspace_registry->runs_of_this_process = nullptr;
}

rt::Task<SessionLock> RunOwner::lock_session(const db::WorkspaceDb& db, std::string session_id) {
  co_return co_await locks_.lock_session(std::move(session_id), db.path().string());
}

bool RunOwner::may_start_run(std::string_view session_id) const {
  return !app_.shutdown.is_cancelled() && !compactions_.under_way(session_id);
}

rt::Task<Result<SessionLock>> RunOwner::lock_idle_session(const db::WorkspaceDb& db, std::string session_id,
                                                          std::string busy) {
  auto lock = co_await lock_session(db, session_id);
  if (compactions_.under_way(session_id)) co_return fail(ErrorKind::Refused, std::move(busy));
  if (auto st = co_await unstored_.store_waiting(app_, db, session_id); !st) co_return fail(std::move(st.error()));
  auto active = co_await repo::count_active_assistant_runs(db, std::move(session_id));
  if (!active) co_return fail(std::move(active.error()));
  if (*active) co_return fail(ErrorKind::Refused, std::move(busy));
  co_return lock;
}

rt::Task<ClosedGate> RunOwner::close_workspace(const std::filesystem::path& db_path) {
  co_return co_await locks_.close_gate(db_path.string());
}

rt::Task<Result<ClosedGate>> RunOwner::close_idle_workspace(db::WorkspaceDb db, std::string busy) {
  auto closed = co_await close_workspace(db.path());
  auto active = co_await db.run([](db::Connection& c) { return repo::count_workspace_active_runs(c); });
  if (!active) co_return fail("Failed to check workspace for active runs: " + active.error());
  if (*active > 0) co_return fail(ErrorKind::Refused, std::move(busy));
  // A compaction holds no lock while it runs: it is asked about here.
  if (compactions_.any_in(db.path().string()))
    co_return fail(ErrorKind::Refused,
                   "A conversation of this workspace is being compacted. Stop the compaction or wait for it to finish "
                   "before deleting the workspace.");
  co_return closed;
}

std::optional<db::RunOfThisProcess> RunOwner::run_of_this_process(std::string_view run_id) {
  if (auto error = unstored_.waiting_error(run_id)) return db::RunOfThisProcess{std::move(error)};
  if (cancellations_.is_registered(run_id)) return db::RunOfThisProcess{};
  return std::nullopt;
}

rt::Task<Result<ar::AssistantSession>> RunOwner::refreshed(db::WorkspaceDb db, ar::AssistantSession session) {
  auto execution = refresh_session_execution(*app_.workspace_registry, session);
  if (!execution) co_return fail(std::move(execution.error()));
  if (!*execution) co_return session;
  session.context.execution = std::move(**execution);
  session.updated_at = now_ms();
  co_return co_await repo::update_assistant_session(std::move(db), std::move(session));
}

rt::Task<Result<ar::SendMessageResult>> RunOwner::submit_message(db::WorkspaceDb db, ar::AssistantSession session,
                                                                 std::string text,
                                                                 std::vector<ar::ContentPart> attachments,
                                                                 providers::ProviderConnection connection) {
  // The decision, the writes and the announcements of one session happen one at a time.
  auto lock = co_await lock_session(db, session.id);
  if (auto st = co_await unstored_.store_waiting(app_, db, session.id); !st) co_return fail(std::move(st.error()));
  auto active = co_await repo::load_active_assistant_run(db, session.id);
  if (!active) co_return fail(std::move(active.error()));
  if (!*active) {
    auto current = co_await refreshed(db, std::move(session));
    if (!current) co_return fail(std::move(current.error()));
    session = std::move(*current);
  }

  ar::AssistantMessage message;
  message.id = new_uuid();
  message.session_id = session.id;
  message.role = ar::MessageRole::User;
  message.content.reserve(attachments.size() + 1);
  message.content.push_back(ar::TextPart{std::move(text)});
  for (auto& part : attachments) message.content.push_back(std::move(part));
  message.created_at = now_ms();

  // The busy test is repeated inside the write transaction, which also stores the
  // message with its queue row, or the run that takes it. No run starts while the session
  // is compacted or the app stops: the message waits for the compaction's end, or for the
  // next start.
  std::optional<repo::NewRun> run_if_idle;
  if (may_start_run(session.id)) run_if_idle = queued_run(session.id, ar::RunTrigger::UserMessage, connection);
  auto stored = co_await repo::store_user_message(db, message, connection.id, std::move(run_if_idle));
  if (!stored) co_return fail(std::move(stored.error()));

  ar::SendMessageResult result{session, stored->message, std::nullopt, false};
  Status announced;
  if (stored->held) {
    keep_first(announced, emit_logged(app_.events, session, std::nullopt, ar::MessageCreated{stored->message}));
    result.queued = true;
  } else if (stored->active_run) {
    keep_first(announced,
               emit_logged(app_.events, session, stored->active_run->id, ar::MessageCreated{stored->message}));
    result.run = std::move(stored->active_run);
    result.queued = true;
  } else if (stored->new_run) {
    const ar::AssistantRun& run = *stored->new_run;
    // Started before it is announced, so a failed event never leaves the run without its
    // task; the task waits for our lock, so these events still come first.
    spawn_assistant_run(db, RunToExecute{.session_id = session.id,
                                         .run_id = run.id,
                                         .connection_id = connection.id,
                                         .trigger = ar::RunTrigger::UserMessage,
                                         .trigger_message_id = message.id,
                                         .tools = nullptr,
                                         .session = session,
                                         .row = run});
    keep_first(announced, emit_logged(app_.events, session, run.id, ar::MessageCreated{stored->message}));
    keep_first(announced, emit_logged(app_.events, session, run.id, ar::RunQueued{run}));
    result.run = std::move(stored->new_run);
  } else {
    keep_first(announced, emit_logged(app_.events, session, std::nullopt, ar::MessageCreated{stored->message}));
    auto followup = co_await start_followup_locked(db, session.id);
    if (!followup) co_return fail(std::move(followup.error()));
    result.run = std::move(*followup);
  }
  if (!announced) co_return fail(std::move(announced.error()));
  co_return result;
}

rt::Task<Result<ar::AssistantRun>> RunOwner::submit_retry(db::WorkspaceDb db, ar::AssistantSession session,
                                                          providers::ProviderConnection connection) {
  // A second run beside an active one would answer the same history twice.
  constexpr const char* kBusy = "Wait for the current assistant run to finish before retrying.";
  auto lock = co_await lock_idle_session(db, session.id, kBusy);
  if (!lock) co_return fail(std::move(lock.error()));
  if (app_.shutdown.is_cancelled()) co_return fail(ErrorKind::Cancelled, "VEXA is shutting down.");
  // Tested again in the insert's transaction, which another process may share.
  auto created =
      co_await repo::insert_assistant_run_if_idle(db, queued_run(session.id, ar::RunTrigger::Retry, connection));
  if (!created) co_return fail(std::move(created.error()));
  if (!*created) co_return fail(ErrorKind::Refused, kBusy);
  ar::AssistantRun run = std::move(**created);
  spawn_assistant_run(db, RunToExecute{.session_id = run.session_id,
                                       .run_id = run.id,
                                       .connection_id = connection.id,
                                       .trigger = ar::RunTrigger::Retry,
                                       .trigger_message_id = std::nullopt,
                                       .tools = nullptr,
                                       .session = session,
                                       .row = run});
  if (auto st = emit_logged(app_.events, session, run.id, ar::RunQueued{run}); !st)
    co_return fail(std::move(st.error()));
  co_return run;
}

rt::Task<Result<std::optional<ar::AssistantRun>>> RunOwner::start_queued_followup_run(db::WorkspaceDb db,
                                                                                      std::string session_id) {
  // The messages wait in the database that holds the session now: a run that ended while
  // its file was replaced under it still hands them on.
  auto holder = co_await find_run_holder(app_, std::move(db));
  auto lock = co_await lock_session(holder.db, session_id);
  co_return co_await start_followup_locked(std::move(holder.db), std::move(session_id));
}

rt::Task<Result<std::optional<ar::AssistantRun>>> RunOwner::start_followup_locked(db::WorkspaceDb db,
                                                                                  std::string session_id) {
  using Out = std::optional<ar::AssistantRun>;
  // A run started now would be cut off by the app's end (and a run that fails on it
  // must not decide about its input), or would read a history being summarised: the
  // messages wait, for the next start or the compaction's end.
  if (!may_start_run(session_id)) co_return Out();
  if (auto st = co_await unstored_.store_waiting(app_, db, session_id); !st) co_return fail(std::move(st.error()));
  auto busy = co_await repo::count_active_assistant_runs(db, session_id);
  if (!busy) co_return fail(std::move(busy.error()));
  if (*busy) co_return Out();
  auto pending = co_await repo::list_pending_queued_messages(db, session_id);
  if (!pending) co_return fail(std::move(pending.error()));
  if (pending->empty()) co_return Out();

  auto loaded = co_await repo::load_assistant_session(db, session_id);
  if (!loaded) co_return fail(std::move(loaded.error()));
  if (!*loaded) co_return fail(ErrorKind::NotFound, "Assistant session not found: " + session_id);
  auto session = co_await refreshed(db, std::move(**loaded));
  if (!session) co_return fail(std::move(session.error()));

  // The run and the delivery of every waiting message in one transaction: a failure
  // leaves the messages waiting and no run behind.
  std::string connection_id;
  const config::ConfigManager& config = *app_.config;
  auto pick = [&config, &session_id,
               &connection_id](const repo::QueuedAssistantMessage& oldest) -> Result<repo::NewRun> {
    auto connection = get_provider_connection(config, oldest.connection_id);
    if (!connection) return fail(std::move(connection.error()));
    connection_id = connection->id;
    return queued_run(session_id, ar::RunTrigger::UserMessage, *connection);
  };
  auto started = co_await repo::start_followup_run_for_pending(db, session_id, pick);
  if (!started) co_return fail(std::move(started.error()));
  if (!*started) co_return Out();
  ar::AssistantRun run = std::move((*started)->run);

  (void)emit_logged(app_.events, *session, run.id, ar::QueuedMessagesDelivered{std::move((*started)->message_ids)});
  // Started before it is announced: a failed announcement must not leave the run without
  // its task. The task waits for our lock, so the announcement still comes first.
  spawn_assistant_run(db, RunToExecute{.session_id = session_id,
                                       .run_id = run.id,
                                       .connection_id = connection_id,
                                       .trigger = ar::RunTrigger::UserMessage,
                                       .trigger_message_id = std::nullopt,
                                       .tools = nullptr,
                                       .session = *session,
                                       .row = run});
  (void)emit_logged(app_.events, *session, run.id, ar::RunQueued{run});
  co_return Out(std::move(run));
}

rt::Task<void> RunOwner::resume_pending_queues(std::string workspace_id, db::WorkspaceDb db,
                                               std::optional<Result<std::vector<std::string>>> queued) {
  auto sessions = queued ? std::move(*queued) : co_await repo::list_sessions_with_pending_messages(db);
  if (!sessions) {
    log::warn(kRunsLog, "Failed to resume queued assistant messages workspace_id={} error={}", workspace_id,
              sessions.error());
    co_return;
  }
  for (const auto& session_id : *sessions) {
    auto run = co_await start_queued_followup_run(db, session_id);
    if (!run)
      log::warn(kRunsLog, "Failed to resume queued assistant messages session_id={} error={}", session_id, run.error());
    else if (*run)
      log::info(kRunsLog, "Resumed queued assistant messages session_id={} run_id={}", session_id, (*run)->id);
  }
}

rt::Task<RunOutcome> RunOwner::run_engine(db::WorkspaceDb db, RunToExecute run, CancellationToken token,
                                          std::shared_ptr<std::atomic<bool>> ended) {
  RunContext context{app_, std::move(db), std::move(run.tools), std::move(ended)};
  AssistantRunRequest request{.session_id = std::move(run.session_id),
                              .connection_id = std::move(run.connection_id),
                              .run_id = std::move(run.run_id),
                              .trigger_message_id = std::move(run.trigger_message_id),
                              .cancel = std::move(token),
                              .trigger = run.trigger};
  co_return co_await execute_assistant_run(std::move(context), std::move(request));
}

rt::Task<KnownRun> RunOwner::known_run(const db::WorkspaceDb& db, const RunToExecute& run) {
  KnownRun known;
  if (run.session && run.row) {
    known.session = *run.session;
    known.run = *run.row;
    co_return known;
  }
  // What the caller did not give is what its database holds as the run starts; a database
  // that cannot be read then leaves the ids the run was started with.
  known.session.id = run.session_id;
  known.run.id = run.run_id;
  known.run.session_id = run.session_id;
  known.run.connection_id = run.connection_id;
  known.run.trigger = run.trigger;
  if (run.session) known.session = *run.session;
  else if (auto session = co_await repo::load_assistant_session(db, run.session_id); session && *session)
    known.session = std::move(**session);
  if (run.row) known.run = *run.row;
  else if (auto row = co_await repo::load_assistant_run(db, run.run_id); row && *row) known.run = std::move(**row);
  co_return known;
}

rt::Task<RunOutcome> RunOwner::carry_out(db::WorkspaceDb db, RunToExecute run, CancellationToken token) {
  KnownRun known = co_await known_run(db, run);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  RunOutcome outcome;
  std::string error;
  // Whatever escapes the engine, the run's row is ended before the caller hears of it.
  try {
    outcome = co_await run_engine(db, std::move(run), token, ended);
    error = ending_error(outcome);
  } catch (const std::exception& e) {
    error = e.what();
    outcome = std::unexpected(AssistantRunError(Persistence{error}));
  }
  if (!outcome) log::error(kRunsLog, "Assistant engine error for run {}: {}", known.run.id, error);
  // A run that stored its own ending told the page of it; any other is ended here.
  if (!*ended) co_await settle(std::move(db), std::move(known), std::move(error), std::move(token));
  co_return outcome;
}

rt::Task<RunOutcome> RunOwner::execute_run(db::WorkspaceDb db, RunToExecute run) {
  auto registration = cancellations_.register_run_cancellation(run.run_id);
  co_return co_await execute_run(std::move(db), std::move(run), std::move(registration));
}

rt::Task<RunOutcome> RunOwner::execute_run(db::WorkspaceDb db, RunToExecute run,
                                           RunCancellationRegistration registration) {
  co_return co_await carry_out(std::move(db), std::move(run), registration.token());
}

// One run from its queued row to its end, then the follow-up decision. The registration
// lives until that decision is made, so the run stays cancellable until its task ends.
rt::Task<void> RunOwner::drive_assistant_run(db::WorkspaceDb db, RunToExecute run,
                                             RunCancellationRegistration registration) {
  {
    // Whoever started the run holds the lock until the run is announced.
    auto lock = co_await lock_session(db, run.session_id);
  }
  std::string session_id = run.session_id;
  (void)co_await carry_out(db, std::move(run), registration.token());
  // The run held its whole history (records, the request body); without this the heap
  // keeps that high-water mark resident, growing with the session.
  release_free_memory();

  auto next = co_await start_queued_followup_run(db, session_id);
  if (!next)
    log::error(kRunsLog, "Failed to start queued assistant follow-up session_id={} error={}", session_id, next.error());
}

rt::Task<void> RunOwner::settle(db::WorkspaceDb db, KnownRun known, std::string error, CancellationToken stop) {
  std::string run_id = known.run.id;
  auto waits = co_await unstored_.settle(app_, db, std::move(known), std::move(error), kEndingRetries, std::move(stop));
  if (waits)
    rt::spawn_detached(app_.runtime->executor(),
                       keep_storing_ending(std::move(db), std::move(*waits), std::move(run_id)),
                       "store a run's ending");
}

rt::Task<void> RunOwner::keep_storing_ending(db::WorkspaceDb db, std::string session_id, std::string run_id) {
  const auto period = std::end(kEndingRetries)[-1];
  while (unstored_.waiting_run(run_id)) {
    if (!co_await rt::race_void(rt::sleep_for(period), app_.shutdown)) co_return;
    // Its own database while its file is in place, else the one at its workspace's place.
    auto holder = co_await find_run_holder(app_, db);
    if (holder.lost) {
      log::warn(kRunsLog, "The end of run {} is not stored: its workspace is gone", run_id);
      unstored_.forget(run_id);
      co_return;
    }
    auto lock = co_await lock_session(holder.db, session_id);
    if (auto st = co_await store_endings_locked(holder.db, session_id); !st)
      log::debug(kRunsLog, "The end of run {} is still not stored: {}", run_id, st.error());
  }
}

rt::Task<Status> RunOwner::store_endings_locked(db::WorkspaceDb db, std::string session_id) {
  if (auto st = co_await unstored_.store_waiting(app_, db, session_id); !st) co_return st;
  // The session is idle now: the messages that waited behind the run get theirs.
  auto next = co_await start_followup_locked(std::move(db), std::move(session_id));
  if (!next) co_return fail(std::move(next.error()));
  co_return Status{};
}

rt::Task<std::optional<ar::AssistantRun>> RunOwner::stop_unstored_run(db::WorkspaceDb db, std::string run_id) {
  auto waiting = unstored_.waiting_run(run_id);
  if (!waiting) co_return std::nullopt;
  {
    auto lock = co_await lock_session(db, waiting->session_id);
    if (auto st = co_await store_endings_locked(db, waiting->session_id); !st)
      log::warn(kRunsLog, "Stop could not store the end of run {} yet: {}", run_id, st.error());
  }
  auto stored = co_await repo::load_assistant_run(db, run_id);
  if (stored && *stored && !ar::is_active((*stored)->status)) co_return std::move(**stored);
  co_return waiting;
}

void RunOwner::spawn_assistant_run(db::WorkspaceDb db, RunToExecute run) {
  auto registration = cancellations_.register_run_cancellation(run.run_id);
  rt::spawn_detached(app_.runtime->executor(),
                     drive_assistant_run(std::move(db), std::move(run), std::move(registration)), "assistant run");
}

rt::Task<Result<ar::CompactSessionResult>> RunOwner::compact_session(db::WorkspaceDb db, std::string session_id,
                                                                     providers::ProviderConnection connection) {
  ar::AssistantSession session;
  std::optional<CompactionHold> hold;
  {
    // A run started meanwhile would read, and compact, the history being summarised.
    auto lock =
        co_await lock_idle_session(db, session_id, "Wait for the current assistant run to finish before compacting.");
    if (!lock) co_return fail(std::move(lock.error()));
    // As the runs before the lock left it.
    auto current = co_await repo::load_assistant_session(db, session_id);
    if (!current) co_return fail(std::move(current.error()));
    if (!*current) co_return fail(ErrorKind::NotFound, "Assistant session not found: " + session_id);
    session = std::move(**current);
    hold.emplace(compactions_.begin(session_id, db.path().string(), app_.shutdown.child()));
    (void)emit_logged(app_.events, session, std::nullopt, ar::CompactionStarted{hold->started_at()});
  }

  std::optional<std::string> workspace_dir;
  if (session.context.workspace_id)
    if (auto root = find_workspace_entry(*app_.workspace_registry, *session.context.workspace_id))
      workspace_dir = root->string();
  auto compacted =
      co_await compact_session_history(app_.credentials, db, session, connection, ar::CompactionTrigger::Manual, true,
                                       std::nullopt, std::move(workspace_dir), hold->stop());

  auto lock = co_await lock_session(db, session_id);
  hold.reset();
  co_return co_await end_compaction(std::move(db), std::move(session), connection, std::move(compacted));
}

rt::Task<Result<ar::CompactSessionResult>> RunOwner::end_compaction(db::WorkspaceDb db, ar::AssistantSession session,
                                                                    const providers::ProviderConnection& connection,
                                                                    Result<std::optional<CompactionResult>> compacted) {
  Result<ar::CompactSessionResult> result = ar::CompactSessionResult{};
  ar::CompactionEnded ended;
  if (!compacted) {
    ended.status = compacted.error().is(ErrorKind::Cancelled) ? ar::CompactionEndStatus::Cancelled
                                                              : ar::CompactionEndStatus::Failed;
    if (ended.status == ar::CompactionEndStatus::Failed) ended.error = compacted.error().text;
    result = fail(std::move(compacted.error()));
  } else if (!*compacted) {
    ended.status = ar::CompactionEndStatus::NothingToCompact;
  } else {
    // The CLI's own session summarised away: its next turn starts a fresh one.
    Status reset;
    if (providers::is_cli_protocol(connection.protocol_id))
      reset = co_await reset_cli_session_after_compaction(db, session);
    auto& done = **compacted;
    if (!reset) {
      ended.status = ar::CompactionEndStatus::Failed;
      ended.error = reset.error().text;
      result = fail(std::move(reset.error()));
    } else if (auto st = emit_logged(app_.events, session, std::nullopt,
                                     ar::SessionCompacted{done.compaction, done.summary_message});
               !st) {
      result = fail(std::move(st.error()));
    } else {
      result = ar::CompactSessionResult{std::move(done.compaction), std::move(done.summary_message)};
    }
  }
  (void)emit_logged(app_.events, session, std::nullopt, std::move(ended));
  // The messages sent meanwhile waited for this.
  if (auto next = co_await start_followup_locked(db, session.id); !next)
    log::warn(kRunsLog, "Failed to start queued assistant follow-up after a compaction session_id={} error={}",
              session.id, next.error());
  co_return result;
}

void RunOwner::resume_queues_on_open(SharedWorkspaceRegistry& registry) {
  std::unique_lock lock(registry.lock);
  registry.read_queued_sessions = [](db::Connection& c) { return repo::list_sessions_with_pending_messages(c); };
  registry.on_db_opened = [this](std::string workspace_id, db::WorkspaceDb db,
                                 std::optional<Result<std::vector<std::string>>> queued) {
    // Most databases open with nothing waiting: no task for them.
    if (queued && *queued && (*queued)->empty()) return;
    rt::spawn_detached(app_.runtime->executor(),
                       resume_pending_queues(std::move(workspace_id), std::move(db), std::move(queued)),
                       "resume queued assistant messages");
  };
}

}  // namespace vexa::assistant::runs
