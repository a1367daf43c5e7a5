/*
 * Three shapes of one delegated task, and the tables that turn them into JSON. WorkspaceTask and
 * WorkspaceTaskEvent write an absent member as null, so their readers find the same keys each
 * time; WorkspaceTaskView leaves absent members out. The members and their JSON names are tied
 * together in the describe tables at the end, which the codec reads, so a member added to a struct
 * reaches the JSON once it has an entry there. The three share WorkspaceTaskStatus and so the same
 * status texts.
 */
#pragma once
// Delegated workspace tasks as the task tools, the task store and the workspace commands
// share them, and the payload of "workspace://task-attention".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/run.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::records {

// The texts in describe<WorkspaceTaskStatus> pair with these by position, so an enumerator added
// or moved here needs the same change there. Running, for example, stands second in both lists and
// is written as "running".
enum class WorkspaceTaskStatus { Queued, Running, Completed, Failed, Blocked };

// The delegated task as the task tools hand it to the model: every member present.
struct WorkspaceTask {
  std::string id;
  std::string workspace_id;
  // May be absent, while the agent the task is assigned to is a required member.
  std::optional<std::string> created_by_workspace_agent_id;
  std::string assigned_to_workspace_agent_id;
  std::string assigned_agent_definition_id;
  std::string title;
  std::string instructions;
  // A default-constructed task is written with the status "queued", so code that fills in a
  // finished task has to set this.
  WorkspaceTaskStatus status = WorkspaceTaskStatus::Queued;
  std::optional<std::string> result_summary;
  // Two kinds of nothing are possible here, an absent optional and one holding a JSON null. Both
  // come out as null under "resultJson", so a reader of the output can't tell them apart.
  std::optional<nlohmann::json> result_json;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Has no zero default like the two times above: absent means no completion time, and the JSON
  // then shows null and not 0.
  std::optional<std::int64_t> completed_at;
};

// A task as the workspace snapshot shows it.
struct WorkspaceTaskView {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> created_by_workspace_agent_id;
  // Optional apart from the id above, so a reader can meet an id without a name and needs
  // something to show for it.
  std::optional<std::string> created_by_display_name;
  std::string assigned_to_workspace_agent_id;
  std::string assigned_agent_definition_id;
  // Required, unlike the creator's name, so it is written even when it is an empty string.
  std::string assigned_agent_display_name;
  std::string title;
  std::string instructions;
  WorkspaceTaskStatus status = WorkspaceTaskStatus::Queued;
  std::optional<std::string> result_summary;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  // An absent time drops its key from the JSON, so the receiver tests whether
  // "attentionAcknowledgedAt" is there and doesn't compare it with 0.
  std::optional<std::int64_t> attention_acknowledged_at;
  std::optional<std::string> user_response;
  std::optional<std::int64_t> user_response_at;
  // What the task's run ended with: the kind of its error, and its notices.
  std::optional<ErrorKind> run_error_kind;
  // A plain list and not an optional: no notices is the empty list, which is left out of the JSON
  // and reads back as empty.
  std::vector<RunNotice> run_notices;
};

inline constexpr std::string_view kWorkspaceTaskAttentionEvent = "workspace://task-attention";

// The payload of "workspace://task-attention": absent members are written as null.
struct WorkspaceTaskEvent {
  std::string task_id;
  std::string workspace_id;
  std::string title;
  WorkspaceTaskStatus status = WorkspaceTaskStatus::Queued;
  // Written under the key "summary", where the two task records use "resultSummary".
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::int64_t updated_at = 0;
};

std::string serialize_workspace_task_event(const WorkspaceTaskEvent& e);
// The task as a JSON value inside a tool result.
nlohmann::json serialize_workspace_task(const WorkspaceTask& t);

}  // namespace vexa::assistant::records

namespace vexa::json {

namespace ar = vexa::assistant::records;

template <>
inline constexpr auto describe<ar::WorkspaceTaskStatus> = enumeration<ar::WorkspaceTaskStatus>(
    "WorkspaceTaskStatus", {"queued", "running", "completed", "failed", "blocked"});

// No entry here has skip_none, which is what keeps every key in the output. Adding it to one would
// make that key vanish when its member is absent.
template <>
inline constexpr auto describe<ar::WorkspaceTask> = record<ar::WorkspaceTask>(
    "WorkspaceTask", req("id", &ar::WorkspaceTask::id), req("workspaceId", &ar::WorkspaceTask::workspace_id),
    opt("createdByWorkspaceAgentId", &ar::WorkspaceTask::created_by_workspace_agent_id),
    req("assignedToWorkspaceAgentId", &ar::WorkspaceTask::assigned_to_workspace_agent_id),
    req("assignedAgentDefinitionId", &ar::WorkspaceTask::assigned_agent_definition_id),
    req("title", &ar::WorkspaceTask::title), req("instructions", &ar::WorkspaceTask::instructions),
    req("status", &ar::WorkspaceTask::status), opt("resultSummary", &ar::WorkspaceTask::result_summary),
    opt("resultJson", &ar::WorkspaceTask::result_json), opt("error", &ar::WorkspaceTask::error),
    opt("sessionId", &ar::WorkspaceTask::session_id), opt("runId", &ar::WorkspaceTask::run_id),
    req("createdAt", &ar::WorkspaceTask::created_at), req("updatedAt", &ar::WorkspaceTask::updated_at),
    opt("completedAt", &ar::WorkspaceTask::completed_at));

template <>
inline constexpr auto describe<ar::WorkspaceTaskEvent> = record<ar::WorkspaceTaskEvent>(
    "WorkspaceTaskEvent", req("taskId", &ar::WorkspaceTaskEvent::task_id),
    req("workspaceId", &ar::WorkspaceTaskEvent::workspace_id), req("title", &ar::WorkspaceTaskEvent::title),
    req("status", &ar::WorkspaceTaskEvent::status), opt("summary", &ar::WorkspaceTaskEvent::summary),
    opt("error", &ar::WorkspaceTaskEvent::error), req("updatedAt", &ar::WorkspaceTaskEvent::updated_at));

// Each optional member carries skip_none, so a queued task without creator, result, session or run
// is written with its required keys alone.
template <>
inline constexpr auto describe<ar::WorkspaceTaskView> = record<ar::WorkspaceTaskView>(
    "WorkspaceTaskView", req("id", &ar::WorkspaceTaskView::id),
    req("workspaceId", &ar::WorkspaceTaskView::workspace_id),
    opt("createdByWorkspaceAgentId", &ar::WorkspaceTaskView::created_by_workspace_agent_id).skip_none(),
    opt("createdByDisplayName", &ar::WorkspaceTaskView::created_by_display_name).skip_none(),
    req("assignedToWorkspaceAgentId", &ar::WorkspaceTaskView::assigned_to_workspace_agent_id),
    req("assignedAgentDefinitionId", &ar::WorkspaceTaskView::assigned_agent_definition_id),
    req("assignedAgentDisplayName", &ar::WorkspaceTaskView::assigned_agent_display_name),
    req("title", &ar::WorkspaceTaskView::title), req("instructions", &ar::WorkspaceTaskView::instructions),
    req("status", &ar::WorkspaceTaskView::status),
    opt("resultSummary", &ar::WorkspaceTaskView::result_summary).skip_none(),
    opt("error", &ar::WorkspaceTaskView::error).skip_none(),
    opt("sessionId", &ar::WorkspaceTaskView::session_id).skip_none(),
    opt("runId", &ar::WorkspaceTaskView::run_id).skip_none(), req("createdAt", &ar::WorkspaceTaskView::created_at),
    req("updatedAt", &ar::WorkspaceTaskView::updated_at),
    opt("completedAt", &ar::WorkspaceTaskView::completed_at).skip_none(),
    opt("attentionAcknowledgedAt", &ar::WorkspaceTaskView::attention_acknowledged_at).skip_none(),
    opt("userResponse", &ar::WorkspaceTaskView::user_response).skip_none(),
    opt("userResponseAt", &ar::WorkspaceTaskView::user_response_at).skip_none(),
    opt("runErrorKind", &ar::WorkspaceTaskView::run_error_kind).skip_none(),
    def("runNotices", &ar::WorkspaceTaskView::run_notices).skip_empty());

}  // namespace vexa::json
