#pragma once
// Runs whose end could not be stored (a full disk, a failing database). The run's task is
// over, so the session must not stay busy behind its row: the page is told the run failed,
// and the row is failed as soon as it can be: on a retry (the owner keeps trying), at
// Stop, at the session's next decision, or by the restart repair when the process ends
// first.
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/run.hpp"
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

class UnstoredEndings {
 public:
  // After a run's task ended: when its row is still active, the run is failed with
  // `error`, retried after each of `retries`, at once when `stop` fires meanwhile (Stop
  // pressed). When it still cannot be stored the page gets run_failed with the run as it
  // would be stored, and the ending waits here: its session's id then.
  rt::Task<std::optional<std::string>> settle(AppServices& app, db::WorkspaceDb db, std::string run_id,
                                              std::string error,
                                              std::span<const std::chrono::milliseconds> retries = kEndingRetries,
                                              CancellationToken stop = {});

  // Stores the endings waiting for the session; the first failure when one still cannot
  // be stored (it keeps waiting). Called under the session's lock before deciding whether
  // the session is busy.
  rt::Task<Status> store_waiting(AppServices& app, db::WorkspaceDb db, std::string session_id);

  // The run as its waiting ending has it (failed, as the page was told); none when no
  // ending of the run waits.
  std::optional<records::AssistantRun> waiting_run(std::string_view run_id);

 private:
  struct Waiting {
    std::string session_id;
    std::string run_id;
    std::string error;
    records::AssistantRun announced;
  };
  std::mutex mutex_;
  std::vector<Waiting> waiting_;
};

}  // namespace vexa::assistant::runs
