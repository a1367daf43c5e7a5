#pragma once
// Runs of a session. Every writer stores the row and touches its session in one
// transaction (its own, or the caller's when one is open).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/run.hpp"
#include "db/connection.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

struct NewRun {
  std::string session_id;
  records::RunStatus status = records::RunStatus::Queued;
  records::RunTrigger trigger = records::RunTrigger::UserMessage;
  std::string connection_id;
  std::string protocol_id;
  std::string model_id;
  std::optional<records::RunUsage> usage;
  std::optional<std::string> error;
};

Result<records::AssistantRun> insert_assistant_run(db::Connection& c, const NewRun& run);
// The busy test and the insert in one write transaction: none when the session already
// has a queued, running or waiting run, so a session never gets two active runs.
Result<std::optional<records::AssistantRun>> insert_assistant_run_if_idle(db::Connection& c, const NewRun& run);

// A run that has ended (completed, failed, cancelled) is never changed again, and a run
// completed with warnings only moves on to cancelled: a late update then writes nothing
// and the run comes back as stored (compare its status to see whether the write held).
// Every ending status stamps the completion time; the error is stored with its kind.
Result<records::AssistantRun> finish_assistant_run(db::Connection& c, std::string_view run_id,
                                                   records::RunStatus status,
                                                   const std::optional<records::RunUsage>& usage,
                                                   const std::optional<Error>& error,
                                                   const std::vector<records::RunNotice>& notices);
Result<records::AssistantRun> update_assistant_run_status(db::Connection& c, std::string_view run_id,
                                                          records::RunStatus status,
                                                          const std::optional<std::string>& error);

// The run as stored after a cancel request, and whether the request cancelled it.
struct CancelledRun {
  records::AssistantRun run;
  bool changed = false;
};
// Cancels the run only while it is still active (a run that ended meanwhile keeps its
// outcome), touching its session when it changed, in one transaction.
Result<CancelledRun> cancel_assistant_run_if_active(db::Connection& c, std::string_view run_id);

// True when the session has a queued, running or waiting run.
Result<bool> count_active_assistant_runs(db::Connection& c, std::string_view session_id);
// How many runs of the whole database are queued, running or waiting; the error is the
// database's own text.
Result<std::int64_t> count_workspace_active_runs(db::Connection& c);
// The session's most recently started active run.
Result<std::optional<records::AssistantRun>> load_active_assistant_run(db::Connection& c, std::string_view session_id);
Result<std::optional<records::AssistantRun>> load_assistant_run(db::Connection& c, std::string_view run_id);
// Most recently started first; equal times: the later inserted first.
Result<std::vector<records::AssistantRun>> list_assistant_runs(db::Connection& c, std::string_view session_id);

}  // namespace vexa::assistant::repository
