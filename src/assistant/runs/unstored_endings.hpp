#pragma once
// Runs whose end their task could not store (a full disk, a failing database, the database
// file moved away, replaced or put back from a copy under the run). The run's task is over,
// so the session must not stay busy behind its row: the page is told how the run ended,
// once, and the ending is stored once a database holds the run (the run's own while its
// file is at its place, else the one at its workspace's place): on a retry (the owner keeps
// trying), at Stop, at the session's next decision, or by the repair of an open of that
// database, which asks the owner what waits here; by the restart repair when the process
// ends first.
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "db/workspace_db.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant::runs {

// Waits between the attempts to store an ending after the run's own attempt failed; the
// owner then goes on trying after the last one, again and again, until it is stored.
inline constexpr std::chrono::milliseconds kEndingRetries[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

// A run as its owner knows it without reading its database: its session, and its row as
// it was stored when the run was queued.
struct KnownRun {
  records::AssistantSession session;
  records::AssistantRun run;
};

// The database that holds a run now: its own while its file is at its place, else the one
// at its workspace's place (opened there after the rule of what a workspace is); its own
// when neither can be had. `lost` when its file is away and its workspace is no longer
// registered: no database will hold the run again.
struct RunHolder {
  db::WorkspaceDb db;
  bool lost = false;
};
rt::Task<RunHolder> find_run_holder(AppServices& app, db::WorkspaceDb own);

class UnstoredEndings {
 public:
  // After a run's task ended without storing its ending: the run is failed with `error`
  // in the database that holds it, retried after each of `retries`, at once when `stop`
  // fires meanwhile (Stop pressed). A run that database holds ended is left alone; one it
  // does not hold at all (an older copy put back in place) ends for the page alone. When
  // it still cannot be stored the page gets run_failed with the run as it would be stored,
  // and the ending waits here: its session's id then.
  rt::Task<std::optional<std::string>> settle(AppServices& app, db::WorkspaceDb db, KnownRun known, std::string error,
                                              std::span<const std::chrono::milliseconds> retries = kEndingRetries,
                                              CancellationToken stop = {});

  // Stores the endings waiting for the session in `db`, the database holding the session,
  // without announcing them again; those it holds ended or not at all wait no more. The
  // first failure when one still cannot be stored (it keeps waiting). Called under the
  // session's lock before deciding whether the session is busy.
  rt::Task<Status> store_waiting(AppServices& app, db::WorkspaceDb db, std::string session_id);

  // The run as its waiting ending has it (failed, as the page was told); none when no
  // ending of the run waits.
  std::optional<records::AssistantRun> waiting_run(std::string_view run_id);
  // What a waiting ending of the run was failed with, for the repair of a database opened
  // again under it.
  std::optional<std::string> waiting_error(std::string_view run_id);
  // The runs as listed, with those whose ending waits shown as they ended.
  void show_waiting(std::vector<records::AssistantRun>& runs);
  // Gives up the run's waiting ending: nothing will hold the run again.
  void forget(std::string_view run_id);

 private:
  struct Waiting {
    KnownRun announced;  // its run as the page was told
    std::string error;
  };
  std::mutex mutex_;
  std::vector<Waiting> waiting_;
};

}  // namespace vexa::assistant::runs
