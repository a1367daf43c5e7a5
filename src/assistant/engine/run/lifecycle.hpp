#pragma once
// One run's life, whichever road drives it (the model API's turns or a CLI agent): its
// begin, its one context-limit recovery, and the ending it stores.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assistant/engine/compaction/compaction_policy.hpp"
#include "assistant/engine/run/run_context.hpp"
#include "assistant/records/events.hpp"
#include "assistant/records/session.hpp"
#include "config/provider_connection.hpp"
#include "util/error.hpp"

namespace vexa::assistant {

// What every road of a run shares, from its begin to its ending.
struct RunLife {
  RunContext& ctx;
  AssistantRunRequest& req;
  records::AssistantSession session;
  config::ProviderConnection connection;
  std::optional<std::filesystem::path> agent_root;  // the agent's workspace, when the session has one
  bool session_loaded = false;
  // The notices and grants the run's tool calls share; the notices decide its status.
  std::shared_ptr<RunSharedLists> shared = std::make_shared<RunSharedLists>();
  std::optional<records::RunUsage> usage;  // the run's so far, as its driver counts it
  bool recovered = false;                  // the context-limit recovery was used
  ContextCompactionOutcome compaction;     // what the failure text says about compaction

  void emit(records::AssistantUiEvent event) const;
};

enum class Begun { Running, Ended };

// Loads the session, its connection and the agent's workspace, checks the stored run
// against the request, marks it running and announces run_started. Ended: the row was
// stopped before the run could start (it keeps its ending), or the run was cancelled at
// once (stored cancelled).
boost::asio::awaitable<std::expected<Begun, AssistantRunError>> begin_run(RunLife& life);

// How a run ends: completed (with warnings when its tools left notices), cancelled, or
// failed with its error, whose kind is stored with its text.
struct RunEnding {
  enum class Kind { Completed, Cancelled, Failed };
  Kind kind = Kind::Completed;
  Error failure;  // Failed only
  std::optional<records::RunUsage> usage;

  static RunEnding completed(std::optional<records::RunUsage> u) { return {Kind::Completed, {}, std::move(u)}; }
  static RunEnding cancelled(std::optional<records::RunUsage> u) { return {Kind::Cancelled, {}, std::move(u)}; }
  static RunEnding failed(Error error, std::optional<records::RunUsage> u) {
    return {Kind::Failed, std::move(error), std::move(u)};
  }
};

// Stores the ending and announces it (run_completed, run_cancelled or run_failed, the open
// tool calls closed first); a failure to store is Persistence and announces nothing.
boost::asio::awaitable<RunOutcome> finish_run(RunLife& life, RunEnding ending);

// A run that failed without storing an ending is failed here with the error, so
// that no exit leaves it queued or running and its session busy. Nothing before the
// session was loaded, nor for a run already finished.
boost::asio::awaitable<void> settle_unfinished_run(RunLife& life, const AssistantRunError& error);

// ------------------------------------------------------------------ context limit

// Whether a failure is a context limit the run may still recover from: once per run, by a
// forced compaction, then the attempt again. True marks the recovery used.
bool start_context_limit_recovery(RunLife& life, ErrorKind error);

enum class CompactionEnd { Compacted, NothingToCompact, Failed, Cancelled };
enum class Recovery { Retry, Fail, Cancelled };

// What the recovery's compaction ended with: Retry after a compaction; a compaction that
// failed or found nothing is recorded for the failure's text.
Recovery end_context_limit_recovery(RunLife& life, CompactionEnd end, std::string error);

// Records a compaction that failed (the first failure is the one told).
void note_compaction_failed(RunLife& life, std::string error);

// The failure text stored: a context limit is explained for `subject` ("The request",
// the CLI agent's name) with what the run recorded about compaction; anything else stays.
std::string run_failure_text(const RunLife& life, std::string_view subject, ErrorKind kind, std::string_view error);

}  // namespace vexa::assistant
