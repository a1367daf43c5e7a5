#pragma once
// Delegated workspace tasks: the rows of `workspace_tasks`, their statements, the rule
// that turns an assignee's final reply into a status, and "workspace://task-attention".
// The plain functions run on one connection (inside WorkspaceDb::run, or on a caller's
// transaction); the WorkspaceDb overloads run them on a pooled connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/records/workspace_task.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "db/workspace_db.hpp"
#include "util/result.hpp"

namespace vexa {
class EventSink;
}

namespace vexa::assistant::repository {

using records::WorkspaceTask;
using records::WorkspaceTaskStatus;

// A task as loaded: `task` without its result, which stays the stored text until parsed.
struct WorkspaceTaskRow {
  WorkspaceTask task;
  std::optional<std::string> result_text;
};

struct NewWorkspaceTask {
  std::string id;
  std::optional<std::string> created_by_workspace_agent_id;
  std::string assigned_to_workspace_agent_id;
  std::string assigned_agent_definition_id;
  std::string title;
  std::string instructions;
};

// One status change. Session, run, summary and result keep their stored values when not
// given; the error is always replaced (none clears it); `completed` stamps `completed_at`.
struct WorkspaceTaskStatusUpdate {
  WorkspaceTaskStatus status = WorkspaceTaskStatus::Queued;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> error;
  std::optional<std::string> result_summary;
  std::optional<nlohmann::json> result_json;
  bool completed = false;
};

// The bare word stored in the `status` column.
std::string_view workspace_task_status_word(WorkspaceTaskStatus status);

// The new row is `queued`, created and updated now.
Status insert_workspace_task(db::Connection& c, const NewWorkspaceTask& task);
// On the caller's transaction; changes only `session_id`.
Status link_task_session(db::Connection& tx, std::string_view task_id, std::string_view session_id);
// The last writer wins: no status is final here, and an unknown id changes nothing.
Status update_workspace_task_status(db::Connection& c, std::string_view task_id,
                                    const WorkspaceTaskStatusUpdate& update);
// Marks the task's attention seen at `now`; the number of rows changed (0: no such task).
Result<std::int64_t> acknowledge_workspace_task(db::Connection& c, std::string_view task_id, std::int64_t now);
// "Workspace task not found: <id>" when no row has the id.
Result<WorkspaceTaskRow> fetch_workspace_task(db::Connection& c, std::string_view workspace_id,
                                              std::string_view task_id);

// Reads the task columns by name; the error is the first column that does not read.
Result<WorkspaceTaskRow> read_workspace_task_row(const db::Row& row, std::string_view workspace_id);
Result<WorkspaceTask> parse_task_result_json(WorkspaceTaskRow row);

// `blocked` when the reply, after leading white space, begins with "BLOCKED:"; else `status`.
WorkspaceTaskStatus task_status_from_reply(std::optional<std::string_view> reply, WorkspaceTaskStatus status);

records::WorkspaceTaskEvent workspace_task_event(const WorkspaceTaskRow& task);

boost::asio::awaitable<Status> insert_workspace_task(db::WorkspaceDb db, NewWorkspaceTask task);
boost::asio::awaitable<Status> update_workspace_task_status(db::WorkspaceDb db, std::string task_id,
                                                            WorkspaceTaskStatusUpdate update);
boost::asio::awaitable<Result<WorkspaceTaskRow>> fetch_workspace_task(db::WorkspaceDb db, std::string workspace_id,
                                                                      std::string task_id);

// Reloads the task and emits "workspace://task-attention" when it is failed or blocked.
// A failed emission is logged and returned; callers may ignore the result.
boost::asio::awaitable<Status> emit_task_attention(const std::shared_ptr<EventSink>& events, db::WorkspaceDb db,
                                                   std::string workspace_id, std::string task_id);

}  // namespace vexa::assistant::repository
