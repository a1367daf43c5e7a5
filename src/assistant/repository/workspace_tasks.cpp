// Each async wrapper names its own arguments in the lambda by reference: they live in the
// coroutine frame for the whole call (see WorkspaceDb::run).
#include "assistant/repository/workspace_tasks.hpp"

#include <exception>

#include "assistant/records/columns.hpp"
#include "assistant/repository/row_reader.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/repository/write.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::repository {
namespace {

constexpr std::string_view kCreatePrefix = "Failed to create workspace task: ";
constexpr std::string_view kLinkPrefix = "Failed to link session to workspace task: ";
constexpr std::string_view kUpdatePrefix = "Failed to update workspace task: ";
constexpr std::string_view kLoadPrefix = "Failed to load workspace task: ";
constexpr std::string_view kEmitPrefix = "Failed to emit workspace task attention event: ";

// The eight placeholders are bound by position in insert_workspace_task. The status is a literal,
// so a new row cannot start in another state.
constexpr std::string_view kInsertTask = R"(
        INSERT INTO workspace_tasks
            (id, created_by_workspace_agent_id, assigned_to_workspace_agent_id, assigned_agent_definition_id,
             title, instructions, status, created_at, updated_at)
        VALUES (?, ?, ?, ?, ?, ?, 'queued', ?, ?)
        )";
constexpr std::string_view kLinkSession = "UPDATE workspace_tasks SET session_id = ? WHERE id = ?";
// COALESCE(?, column) makes a null parameter keep the stored value: null over session "s1" leaves
// "s1". The error has no COALESCE, so null over "timeout" clears it. It follows that this
// statement cannot set a session, run, summary, result or completion time back to null.
constexpr std::string_view kUpdateTaskStatus = R"(
        UPDATE workspace_tasks
        SET status = ?,
            session_id = COALESCE(?, session_id),
            run_id = COALESCE(?, run_id),
            error = ?,
            result_summary = COALESCE(?, result_summary),
            result_json = COALESCE(?, result_json),
            updated_at = ?,
            completed_at = COALESCE(?, completed_at)
        WHERE id = ?
        )";
// Read by column name in read_workspace_task_row, so the order here is free, but each name that
// function asks for must be in the list.
constexpr std::string_view kFetch = R"(
        SELECT id, created_by_workspace_agent_id, assigned_to_workspace_agent_id, assigned_agent_definition_id,
               title, instructions, status, result_summary, result_json, error, session_id, run_id,
               created_at, updated_at, completed_at
        FROM workspace_tasks
        WHERE id = ?
        )";

// A status is stored as its bare word.
void read_status(Reader& r, std::string_view c, WorkspaceTaskStatus& out) {
  // Skipping after an earlier failure keeps the first column's error as the one reported.
  if (!r.ok()) return;
  auto word = r.row.text_view(r.col(c));
  if (!word) return void(r.error = std::move(word.error().text));
  // An unknown word is an error rather than a default, so a task is not shown in a state its row
  // does not hold.
  if (auto s = json::enum_from_name<WorkspaceTaskStatus>(*word)) out = *s;
  else r.error = "unknown workspace task status in column " + std::string(c) + ": " + std::string(*word);
}

}  // namespace

// The counterpart of the lookup in read_status: both go through the enum's names. Renaming one
// changes what is written and makes rows stored under the old word fail to load.
std::string_view workspace_task_status_word(WorkspaceTaskStatus status) { return json::enum_name(status); }

// The clock is read once, so `created_at` and `updated_at` of a new row are equal.
Status insert_workspace_task(db::Connection& c, const NewWorkspaceTask& task) {
  std::int64_t now = now_ms();
  auto st = detail::prepare(c, kInsertTask, kCreatePrefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(task.id, task.created_by_workspace_agent_id, task.assigned_to_workspace_agent_id,
               task.assigned_agent_definition_id, task.title, task.instructions, now, now);
  if (auto done = st->execute(); !done) return fail(std::string(kCreatePrefix) + done.error());
  return {};
}

// Leaves `updated_at` alone, so linking does not move the task in the snapshot's order. The number
// of rows matched is not checked.
Status link_task_session(db::Connection& tx, std::string_view task_id, std::string_view session_id) {
  auto st = detail::prepare(tx, kLinkSession, kLinkPrefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(session_id, task_id);
  if (auto done = st->execute(); !done) return fail(std::string(kLinkPrefix) + done.error());
  return {};
}

// The result is serialized before the statement is prepared, so an exception there becomes a
// failed status and the row keeps its values.
Status update_workspace_task_status(db::Connection& c, std::string_view task_id,
                                    const WorkspaceTaskStatusUpdate& update) {
  std::optional<std::string> result_json;
  try {
    if (update.result_json) result_json = records::to_json_column(*update.result_json);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, std::string(kUpdatePrefix) + e.what());
  }
  // One reading serves both columns: a completing update stores the same time in `updated_at` and
  // `completed_at`.
  std::int64_t now = now_ms();
  std::optional<std::int64_t> completed_at;
  // Left empty, this binds null and the stored completion time survives, even when a completed
  // task is set back to running.
  if (update.completed) completed_at = now;
  auto st = detail::prepare(c, kUpdateTaskStatus, kUpdatePrefix);
  if (!st) return fail(std::move(st.error()));
  // The order must match the nine placeholders of kUpdateTaskStatus, with the id last for its
  // WHERE clause.
  st->bind_all(workspace_task_status_word(update.status), update.session_id, update.run_id, update.error,
               update.result_summary, result_json, now, completed_at, task_id);
  if (auto done = st->execute(); !done) return fail(std::string(kUpdatePrefix) + done.error());
  return {};
}

// Both columns get the same `now` through ?1. The task leaves the attention figures but rises in
// the snapshot, which sorts by `updated_at`. Acknowledging again overwrites the earlier time.
Result<std::int64_t> acknowledge_workspace_task(db::Connection& c, std::string_view task_id, std::int64_t now) {
  auto st = c.prepare("UPDATE workspace_tasks SET attention_acknowledged_at = ?1, updated_at = ?1 WHERE id = ?2");
  if (!st) return fail(st.error());
  st->bind(1, now);
  st->bind(2, task_id);
  if (auto done = st->step(); !done) return fail(done.error());
  // SQLite reports the rows of the connection's latest finished write, so no other write may come
  // between the step and this call. A matched row counts even if its values stay the same.
  return c.changes();
}

Result<WorkspaceTaskRow> fetch_workspace_task(db::Connection& c, std::string_view workspace_id,
                                              std::string_view task_id) {
  auto st = detail::prepare(c, kFetch, kLoadPrefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, task_id);
  auto found = load_optional_row(*st, kLoadPrefix, [workspace_id](const db::Row& row) -> Result<WorkspaceTaskRow> {
    auto task = read_workspace_task_row(row, workspace_id);
    if (!task) return fail(std::string(kLoadPrefix) + task.error());
    return task;
  });
  // Two levels are unwrapped: the outer one is a failed query or row, the inner one an id without
  // a row. Only the latter becomes NotFound, so callers can tell them apart.
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(ErrorKind::NotFound, "Workspace task not found: " + std::string(task_id));
  return std::move(**found);
}

// The workspace id comes from the caller because the query selects no such column. The reads run
// without checks in between, since the reader holds on to its error until the end.
Result<WorkspaceTaskRow> read_workspace_task_row(const db::Row& row, std::string_view workspace_id) {
  Reader r{row, {}};
  WorkspaceTaskRow out;
  WorkspaceTask& t = out.task;
  t.workspace_id = std::string(workspace_id);
  r.text("id", t.id);
  r.optional_text("created_by_workspace_agent_id", t.created_by_workspace_agent_id);
  r.text("assigned_to_workspace_agent_id", t.assigned_to_workspace_agent_id);
  r.text("assigned_agent_definition_id", t.assigned_agent_definition_id);
  r.text("title", t.title);
  r.text("instructions", t.instructions);
  read_status(r, "status", t.status);
  r.optional_text("result_summary", t.result_summary);
  // Kept as text, so a result that is not valid JSON does not stop the task from loading;
  // emit_task_attention, for one, never parses it.
  r.optional_text("result_json", out.result_text);
  r.optional_text("error", t.error);
  r.optional_text("session_id", t.session_id);
  r.optional_text("run_id", t.run_id);
  r.int64("created_at", t.created_at);
  r.int64("updated_at", t.updated_at);
  r.optional_int64("completed_at", t.completed_at);
  // The single check for all columns above; a partly filled row is dropped here.
  if (!r.ok()) return fail(ErrorKind::Other, std::move(r.error));
  return out;
}

// Consumes the row. Without stored text `result_json` stays unset and the call succeeds; text that
// does not parse fails it, and the task is not returned.
Result<WorkspaceTask> parse_task_result_json(WorkspaceTaskRow row) {
  if (row.result_text) {
    auto parsed = records::parse_json_column<nlohmann::json>(*row.result_text, "task result JSON");
    if (!parsed) return fail(std::move(parsed.error()));
    row.task.result_json = std::move(*parsed);
  }
  return std::move(row.task);
}

// The marker overrides whatever `status` is passed. "  BLOCKED: need a key" gives Blocked, while
// "Blocked: need a key" and "Now BLOCKED: need a key" keep `status`, because the match is
// case-sensitive and only at the start. No reply keeps it too.
WorkspaceTaskStatus task_status_from_reply(std::optional<std::string_view> reply, WorkspaceTaskStatus status) {
  // Trimming the end too cannot touch the marker: its colon is not white space.
  if (reply && trim_white_space(*reply).starts_with("BLOCKED:")) return WorkspaceTaskStatus::Blocked;
  return status;
}

records::WorkspaceTaskEvent workspace_task_event(const WorkspaceTaskRow& row) {
  const WorkspaceTask& task = row.task;
  return {
      .task_id = task.id,
      .workspace_id = task.workspace_id,
      .title = task.title,
      .status = task.status,
      .summary = task.result_summary,
      .error = task.error,
      .updated_at = task.updated_at,
  };
}

// The Connection argument in the lambda selects the plain overload, so this does not call itself.
// The same holds for the two wrappers below.
boost::asio::awaitable<Status> insert_workspace_task(db::WorkspaceDb db, NewWorkspaceTask task) {
  co_return co_await db.run(std::string(kCreatePrefix),
                            [&](db::Connection& c) { return insert_workspace_task(c, task); });
}

boost::asio::awaitable<Status> update_workspace_task_status(db::WorkspaceDb db, std::string task_id,
                                                            WorkspaceTaskStatusUpdate update) {
  co_return co_await db.run(std::string(kUpdatePrefix),
                            [&](db::Connection& c) { return update_workspace_task_status(c, task_id, update); });
}

boost::asio::awaitable<Result<WorkspaceTaskRow>> fetch_workspace_task(db::WorkspaceDb db, std::string workspace_id,
                                                                      std::string task_id) {
  co_return co_await db.run(std::string(kLoadPrefix),
                            [&](db::Connection& c) { return fetch_workspace_task(c, workspace_id, task_id); });
}

// Works from the stored row, not from a status the caller believes in, so the status update must
// be written before this is called. `events` is a reference, so the caller's pointer must outlive
// the awaited call.
boost::asio::awaitable<Status> emit_task_attention(const std::shared_ptr<EventSink>& events, db::WorkspaceDb db,
                                                   std::string workspace_id, std::string task_id) {
  auto task = co_await fetch_workspace_task(db, workspace_id, task_id);
  if (!task) co_return fail(std::move(task.error()));
  // Any other status is a success without an event.
  if (task->task.status != WorkspaceTaskStatus::Failed && task->task.status != WorkspaceTaskStatus::Blocked)
    co_return Status{};
  std::string error;
  try {
    // Thrown so that a missing sink takes the same path as a failing emit: prefixed, logged and
    // returned.
    if (!events) throw std::runtime_error("no event listener is attached");
    events->emit(records::kWorkspaceTaskAttentionEvent,
                 records::serialize_workspace_task_event(workspace_task_event(*task)));
    co_return Status{};
  } catch (const std::exception& e) {
    error = std::string(kEmitPrefix) + e.what();
  }
  // Logged before the return moves the text out of `error`.
  log::warn(kLogTarget, "{}", error);
  co_return fail(ErrorKind::Other, std::move(error));
}

}  // namespace vexa::assistant::repository
