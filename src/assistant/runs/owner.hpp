#pragma once
// The one owner of runs, and of their ends: whatever becomes of a run's database, its end is
// told once and stored in the database that holds the run (unstored_endings.hpp). Session
// commands validate their input and hand the rest here:
// a sent message is stored and then waits behind the active run or starts one; a finished
// run's task starts the follow-up run for messages that waited meanwhile; queues left
// pending by an earlier process resume when their database opens. Subsystems that carry
// out a run themselves (the scheduler, the task executor, CLI runs) execute it here under
// a registered token and await it. The per-session locks and the cancellation registry
// live here too, so every run of the process is started, found and stopped in one place.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/engine/compaction/compaction.hpp"
#include "assistant/engine/engine.hpp"
#include "assistant/providers/connection.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/results.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "assistant/runs/cancellation.hpp"
#include "assistant/runs/compactions.hpp"
#include "assistant/runs/session_locks.hpp"
#include "assistant/runs/unstored_endings.hpp"
#include "db/repair.hpp"
#include "db/workspace_db.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}

namespace vexa::assistant {
struct AppServices;
class ToolRouter;
}  // namespace vexa::assistant

namespace vexa::assistant::runs {

// Log records of runs keep the target of the session commands that started them (a fixed
// name, see util/log.hpp).
inline constexpr std::string_view kRunsLog = "vexa_lib::commands::assistant";

// A queued run, as the engine takes it; the token comes from the owner's registry.
struct RunToExecute {
  std::string session_id;
  std::string run_id;
  std::string connection_id;
  records::RunTrigger trigger = records::RunTrigger::UserMessage;
  // The user message that started the run; none for follow-up, retried and scheduled runs.
  std::optional<std::string> trigger_message_id;
  std::shared_ptr<const ToolRouter> tools;  // the default router when empty
  // The session and the queued row as the caller stored them (read when not given): what
  // the run's end is told with when its database cannot be read.
  std::optional<records::AssistantSession> session;
  std::optional<records::AssistantRun> row;
};

class RunOwner {
 public:
  // `app` outlives the owner (the owner is one of its handles).
  explicit RunOwner(AppServices& app);
  ~RunOwner();
  RunOwner(const RunOwner&) = delete;
  RunOwner& operator=(const RunOwner&) = delete;

  // A user message for the session, its attachments checked and its connection found by
  // the caller. Under the session's lock: when the session is idle its capabilities are
  // refreshed, then the message is stored and queued behind the active run, or starts a
  // run of its own, or (older messages waiting) starts one follow-up run with them. While
  // the session is compacted, or the app stops, it is stored and waits in the queue (for
  // the compaction's end, or the next start).
  rt::Task<Result<records::SendMessageResult>> submit_message(db::WorkspaceDb db, records::AssistantSession session,
                                                              std::string text,
                                                              std::vector<records::ContentPart> attachments,
                                                              providers::ProviderConnection connection);

  // A new run of the idle session on `connection`, with trigger retry, started and
  // announced; "Wait for the current assistant run to finish before retrying." (refused)
  // when busy.
  rt::Task<Result<records::AssistantRun>> submit_retry(db::WorkspaceDb db, records::AssistantSession session,
                                                       providers::ProviderConnection connection);

  // When the session is idle and messages wait: one run, on the connection of the oldest
  // waiting message, takes them all and is started, in the database that holds the session
  // now (find_run_holder). None when no run is due, the session is being compacted or the
  // app stops (the messages then wait for its next start).
  rt::Task<Result<std::optional<records::AssistantRun>>> start_queued_followup_run(db::WorkspaceDb db,
                                                                                   std::string session_id);

  // Messages left waiting by an earlier process (it stopped with them queued) get their
  // follow-up runs: every session of the database with pending messages and no active run
  // (`queued`, when they were read already).
  rt::Task<void> resume_pending_queues(std::string workspace_id, db::WorkspaceDb db,
                                       std::optional<Result<std::vector<std::string>>> queued = std::nullopt);
  // Makes every later open of a workspace database of `registry` resume its pending queues.
  void resume_queues_on_open(SharedWorkspaceRegistry& registry);

  // Carries out the stored queued run under a token registered by its run id and waits for
  // it: until the engine returns, the run can be cancelled by id like any other. No
  // follow-up is started; the caller decides (the scheduler does, the task executor not).
  rt::Task<RunOutcome> execute_run(db::WorkspaceDb db, RunToExecute run);
  // The same under a registration the caller made earlier (a task's run, registered while
  // it waited for its slot): a Stop that reached it meanwhile stops the run.
  rt::Task<RunOutcome> execute_run(db::WorkspaceDb db, RunToExecute run, RunCancellationRegistration registration);

  // A compaction of the idle session that the user asked for, on `connection`. The
  // session's lock is held only while it begins and ends, not while the summary is
  // written: meanwhile a message sent to the session is stored and waits (no run starts),
  // the workspace's other sessions and its deletion go on, and `stop_compaction` ends it.
  // `compaction_started` and `compaction_ended` tell the page; the messages that waited
  // get their run at the end. "Wait for the current assistant run to finish before
  // compacting." (refused) while a run or another compaction of it is under way.
  rt::Task<Result<records::CompactSessionResult>> compact_session(db::WorkspaceDb db, std::string session_id,
                                                                  providers::ProviderConnection connection);
  // Stops the session's compaction; whether one was under way.
  bool stop_compaction(std::string_view session_id) { return compactions_.stop(session_id); }
  // When the session's compaction began; none when none is under way.
  std::optional<std::int64_t> compaction_started_at(std::string_view session_id) const {
    return compactions_.started_at(session_id);
  }

  // Held while a caller decides about the session's runs: no run starts meanwhile. It
  // passes the gate of the session's database.
  rt::Task<SessionLock> lock_session(const db::WorkspaceDb& db, std::string session_id);
  // The session's lock, given only while the session is idle: its waiting endings stored
  // first, then no run of it queued, running or waiting for a tool, and no compaction of it
  // under way. A busy session is refused with `busy` (kind Refused). Whatever the holder does with the session (delete
  // it, compact it, start a run) no run of it overlaps.
  rt::Task<Result<SessionLock>> lock_idle_session(const db::WorkspaceDb& db, std::string session_id, std::string busy);
  // Held while the workspace whose database file is `db_path` is deleted: its sessions'
  // run decisions under way are over, and none is made until it is dropped.
  rt::Task<ClosedGate> close_workspace(const std::filesystem::path& db_path);
  // The same for the workspace of `db`, given only while none of its runs is active: one
  // is refused with `busy` (kind Refused), as is a compaction of one of its sessions.
  rt::Task<Result<ClosedGate>> close_idle_workspace(db::WorkspaceDb db, std::string busy);
  // How many callers hold or wait for the session's lock.
  std::size_t session_lock_users(const std::string& session_id) { return locks_.users(session_id); }

  // Stop on a run whose ending could not be stored: it is tried once more, and once
  // stored the session's waiting messages get their run. The run as it ended, stored or
  // as the page was told; none when no ending of the run waits.
  rt::Task<std::optional<records::AssistantRun>> stop_unstored_run(db::WorkspaceDb db, std::string run_id);

  // The runs as listed, with those whose ending waits to be stored shown as they ended.
  void show_waiting_endings(std::vector<records::AssistantRun>& runs) { unstored_.show_waiting(runs); }

  // What this process knows of a run an open of its database finds unfinished
  // (db/repair.hpp): its ending waiting to be stored, or that its task is under way.
  std::optional<db::RunOfThisProcess> run_of_this_process(std::string_view run_id);

  RunCancellationRegistry& cancellations() { return cancellations_; }

 private:
  // Registers the run's cancellation and starts its task; returns at once. The task waits
  // for the session's lock before the run begins, so a caller that holds it can still
  // announce the run first.
  void spawn_assistant_run(db::WorkspaceDb db, RunToExecute run);
  rt::Task<void> drive_assistant_run(db::WorkspaceDb db, RunToExecute run, RunCancellationRegistration registration);
  // The engine on the run; `ended` is set once the run stored its own ending.
  rt::Task<RunOutcome> run_engine(db::WorkspaceDb db, RunToExecute run, CancellationToken token,
                                  std::shared_ptr<std::atomic<bool>> ended);
  // The engine on the run, its ending given by the owner when the run stored none.
  rt::Task<RunOutcome> carry_out(db::WorkspaceDb db, RunToExecute run, CancellationToken token);
  rt::Task<Result<std::optional<records::AssistantRun>>> start_followup_locked(db::WorkspaceDb db,
                                                                               std::string session_id);
  // Settles the run after its task; an ending left waiting is then tried again in the
  // background, every last wait of kEndingRetries, until it is stored.
  rt::Task<void> settle(db::WorkspaceDb db, KnownRun known, std::string error, CancellationToken stop);
  rt::Task<void> keep_storing_ending(db::WorkspaceDb db, std::string session_id, std::string run_id);
  // What the run's end is told with: the caller's records, else what its database holds.
  rt::Task<KnownRun> known_run(const db::WorkspaceDb& db, const RunToExecute& run);
  // Under the session's lock: its waiting endings stored, then its follow-up decision.
  rt::Task<Status> store_endings_locked(db::WorkspaceDb db, std::string session_id);
  // The session with refreshed capabilities, stored when they changed.
  rt::Task<Result<records::AssistantSession>> refreshed(db::WorkspaceDb db, records::AssistantSession session);
  // Whether a run of the session may start now: the app does not stop and no compaction
  // of it is under way.
  bool may_start_run(std::string_view session_id) const;
  // The end of a compaction under the session's lock: stored, announced, and the messages
  // that waited meanwhile handed to their run.
  rt::Task<Result<records::CompactSessionResult>> end_compaction(db::WorkspaceDb db, records::AssistantSession session,
                                                                 const providers::ProviderConnection& connection,
                                                                 Result<std::optional<CompactionResult>> compacted);

  AppServices& app_;
  RunCancellationRegistry cancellations_;
  SessionLocks locks_;
  UnstoredEndings unstored_;
  Compactions compactions_;
};

}  // namespace vexa::assistant::runs
