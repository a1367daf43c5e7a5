/*
 * Holds the records for a run, the tool calls made in it and the compactions of a session,
 * together with their enumerations. Tool calls point to their run and session by id, and a
 * compaction points to messages and a run the same way, so no record owns another. The describe
 * specialisations at the end fix the JSON names, which the database also stores; is_active and
 * is_unfinished compare those same names with the lists in db/active_status.hpp.
 */
#pragma once
// Runs, tool calls and compactions of a session, as the UI sees them and as their
// enumerations, usage and notices sit in the workspace database (JSON text, quotes included).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/error_kind.hpp"
#include "util/error.hpp"

namespace vexa::assistant::records {

// A new status needs a name at the same position in the list below. If it should keep the session
// busy, its name must also be in db::kActiveRunStatuses, or is_active returns false for it.
enum class RunStatus { Queued, Running, WaitingForTool, Completed, CompletedWithWarnings, Failed, Cancelled };

// Queued, running and waiting-for-tool runs keep their session busy (db/active_status.hpp).
bool is_active(RunStatus s);

enum class RunTrigger { UserMessage, Retry, Scheduled, ManualAutomation, InterAgentCall, WorkspaceTask };

// None and 0 differ: none drops the key, 0 is written, and the defaulted comparison treats them as
// unequal. The total is a count of its own and isn't computed here from the other three.
struct RunUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const RunUsage&) const = default;
};

// ReplyCut: the model's stream ended before the model said its reply was whole.
enum class RunNoticeKind { CommandDenied, PathDenied, SandboxUnavailable, PathGranted, PathGrantDenied, ReplyCut };

struct RunNotice {
  // The default is a real kind, so a notice whose kind was never set reads as a denied command.
  RunNoticeKind kind = RunNoticeKind::CommandDenied;
  std::string message;
  std::int64_t timestamp = 0;
  bool operator==(const RunNotice&) const = default;
};

// A default-built run is queued and has the trigger UserMessage, so code that starts runs for
// another reason must set the trigger.
struct AssistantRun {
  std::string id;
  std::string session_id;
  RunStatus status = RunStatus::Queued;
  RunTrigger trigger = RunTrigger::UserMessage;
  std::string connection_id;
  std::string protocol_id;
  std::string model_id;
  std::int64_t started_at = 0;
  // None until an end time is set; the key is then missing from the JSON, not null or 0.
  std::optional<std::int64_t> completed_at;
  std::optional<RunUsage> usage;
  std::optional<std::string> error;
  std::optional<ErrorKind> error_kind;  // a failed run's; none for one stored without it
  std::vector<RunNotice> notices;
};

// Pending and Running are the unfinished states; a call in either can still lack both result and
// error.
enum class ToolCallStatus { Pending, Running, Completed, Failed };

// Pending and running tool calls are unfinished (db/active_status.hpp).
bool is_unfinished(ToolCallStatus s);

// Carries session_id as well as run_id, so the calls of a session can be picked out without going
// through its runs.
struct AssistantToolCall {
  std::string id;
  std::string run_id;
  std::string session_id;
  std::string tool_name;
  // Any JSON value, null included; the key is required and is written even for null.
  nlohmann::json params;
  ToolCallStatus status = ToolCallStatus::Pending;
  std::optional<nlohmann::json> result;  // present JSON null is written as null
  std::optional<std::string> error;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;
};

// The three compaction enumerations are named by position further down, so each change of order
// has to be made in both places.
enum class CompactionTrigger { Manual, Automatic, ErrorRecovery };
enum class CompactionStrategy { LocalSummary, SessionRotationSummary };
enum class CompactionStatus { Running, Completed, Failed };

// A default-built compaction is manual, uses a local summary and is running. The optional ids and
// completed_at can stay empty while it is under way.
struct AssistantCompaction {
  std::string id;
  std::string session_id;
  CompactionTrigger trigger = CompactionTrigger::Manual;
  CompactionStrategy strategy = CompactionStrategy::LocalSummary;
  CompactionStatus status = CompactionStatus::Running;
  // The two source ids mark the ends of the stretch of messages that was compacted; each can be
  // none on its own.
  std::optional<std::string> source_from_message_id;
  std::optional<std::string> source_to_message_id;
  // Refers to the summary by id only. The message itself travels beside the compaction, as in
  // SessionCompacted and CompactSessionResult.
  std::optional<std::string> summary_message_id;
  std::optional<std::string> created_run_id;
  std::string protocol_id;
  std::string model_id;
  std::int64_t input_message_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
};

}  // namespace vexa::assistant::records

namespace vexa::json {

namespace ar = vexa::assistant::records;

// Names pair with enumerators by position: WaitingForTool has the value 2 and takes the third
// name, "waiting_for_tool". Since stored rows hold these names as JSON text, renaming one makes
// existing rows unreadable under the new list, and reordering one side alone gives statuses the
// wrong meaning.
template <>
inline constexpr auto describe<ar::RunStatus> =
    enumeration<ar::RunStatus>("RunStatus", {"queued", "running", "waiting_for_tool", "completed",
                                             "completed_with_warnings", "failed", "cancelled"});
template <>
inline constexpr auto describe<ar::RunTrigger> = enumeration<ar::RunTrigger>(
    "RunTrigger", {"user_message", "retry", "scheduled", "manual_automation", "inter_agent_call", "workspace_task"});
// Six names for six kinds, in the order of the enumeration; a new kind goes at the same place in
// both.
template <>
inline constexpr auto describe<ar::RunNoticeKind> =
    enumeration<ar::RunNoticeKind>("RunNoticeKind", {"command_denied", "path_denied", "sandbox_unavailable",
                                                     "path_granted", "path_grant_denied", "reply_cut"});
// "running", "completed" and "failed" also occur among the run statuses, yet the two lists are
// separate, and is_unfinished uses a database list of its own.
template <>
inline constexpr auto describe<ar::ToolCallStatus> =
    enumeration<ar::ToolCallStatus>("ToolCallStatus", {"pending", "running", "completed", "failed"});
template <>
inline constexpr auto describe<ar::CompactionTrigger> =
    enumeration<ar::CompactionTrigger>("CompactionTrigger", {"manual", "automatic", "error_recovery"});
template <>
inline constexpr auto describe<ar::CompactionStrategy> =
    enumeration<ar::CompactionStrategy>("CompactionStrategy", {"local_summary", "session_rotation_summary"});
template <>
inline constexpr auto describe<ar::CompactionStatus> =
    enumeration<ar::CompactionStatus>("CompactionStatus", {"running", "completed", "failed"});

// Every count may be null, but the array form holds all four.
template <>
inline constexpr auto describe<ar::RunUsage> =
    record<ar::RunUsage>("RunUsage", opt("inputTokens", &ar::RunUsage::input_tokens).skip_none().array_required(),
                         opt("outputTokens", &ar::RunUsage::output_tokens).skip_none().array_required(),
                         opt("reasoningTokens", &ar::RunUsage::reasoning_tokens).skip_none().array_required(),
                         opt("totalTokens", &ar::RunUsage::total_tokens).skip_none().array_required());

// All three keys are required, so a stored notice that lacks one can't be read.
template <>
inline constexpr auto describe<ar::RunNotice> =
    record<ar::RunNotice>("RunNotice", req("kind", &ar::RunNotice::kind), req("message", &ar::RunNotice::message),
                          req("timestamp", &ar::RunNotice::timestamp));

// A run without notices is written without the key, and a run read without it gets an empty list,
// so runs stored without notices still load. The other optional members are likewise dropped when
// none, never written as null.
template <>
inline constexpr auto describe<ar::AssistantRun> = record<ar::AssistantRun>(
    "AssistantRun", req("id", &ar::AssistantRun::id), req("sessionId", &ar::AssistantRun::session_id),
    req("status", &ar::AssistantRun::status), req("trigger", &ar::AssistantRun::trigger),
    req("connectionId", &ar::AssistantRun::connection_id), req("protocolId", &ar::AssistantRun::protocol_id),
    req("modelId", &ar::AssistantRun::model_id), req("startedAt", &ar::AssistantRun::started_at),
    opt("completedAt", &ar::AssistantRun::completed_at).skip_none(), opt("usage", &ar::AssistantRun::usage).skip_none(),
    opt("error", &ar::AssistantRun::error).skip_none(), opt("errorKind", &ar::AssistantRun::error_kind).skip_none(),
    def("notices", &ar::AssistantRun::notices).skip_empty());

// result distinguishes no result, where the key is missing, from a tool that returned JSON null,
// where "result":null is written.
template <>
inline constexpr auto describe<ar::AssistantToolCall> = record<ar::AssistantToolCall>(
    "AssistantToolCall", req("id", &ar::AssistantToolCall::id), req("runId", &ar::AssistantToolCall::run_id),
    req("sessionId", &ar::AssistantToolCall::session_id), req("toolName", &ar::AssistantToolCall::tool_name),
    req("params", &ar::AssistantToolCall::params), req("status", &ar::AssistantToolCall::status),
    opt("result", &ar::AssistantToolCall::result).skip_none(), opt("error", &ar::AssistantToolCall::error).skip_none(),
    req("startedAt", &ar::AssistantToolCall::started_at),
    opt("completedAt", &ar::AssistantToolCall::completed_at).skip_none());

// Only the ids that may be absent, completedAt and error are optional; protocolId, modelId,
// inputMessageCount and createdAt are written even while the compaction is still running.
template <>
inline constexpr auto describe<ar::AssistantCompaction> = record<ar::AssistantCompaction>(
    "AssistantCompaction", req("id", &ar::AssistantCompaction::id),
    req("sessionId", &ar::AssistantCompaction::session_id), req("trigger", &ar::AssistantCompaction::trigger),
    req("strategy", &ar::AssistantCompaction::strategy), req("status", &ar::AssistantCompaction::status),
    opt("sourceFromMessageId", &ar::AssistantCompaction::source_from_message_id).skip_none(),
    opt("sourceToMessageId", &ar::AssistantCompaction::source_to_message_id).skip_none(),
    opt("summaryMessageId", &ar::AssistantCompaction::summary_message_id).skip_none(),
    opt("createdRunId", &ar::AssistantCompaction::created_run_id).skip_none(),
    req("protocolId", &ar::AssistantCompaction::protocol_id), req("modelId", &ar::AssistantCompaction::model_id),
    req("inputMessageCount", &ar::AssistantCompaction::input_message_count),
    req("createdAt", &ar::AssistantCompaction::created_at),
    opt("completedAt", &ar::AssistantCompaction::completed_at).skip_none(),
    opt("error", &ar::AssistantCompaction::error).skip_none());

}  // namespace vexa::json
