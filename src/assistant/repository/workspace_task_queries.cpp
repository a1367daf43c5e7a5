/*
 * Answers three questions from `workspace_tasks`: how many tasks run or need attention, which of
 * those comes first, and what the snapshot lists. Each loader prepares its constant SQL, steps it
 * and puts its own prefix before any error text. Rows are decoded by column position, so a SELECT
 * list and the indices that read it must change together. The counters and the latest task use the
 * same test for attention (not acknowledged, not answered) and must keep agreeing on it.
 */
#include "assistant/repository/workspace_task_queries.hpp"

#include "assistant/repository/rows.hpp"
#include "assistant/repository/write.hpp"
#include "db/active_status.hpp"

#include "json/codec.hpp"

namespace vexa::assistant::repository {

namespace {

// SUM over an empty table is NULL, which COALESCE turns into 0 so that the integer reads succeed.
// A blocked task adds 1 to the second sum until either timestamp is set, then 0. The words that
// count as running come from the shared db::kRunningTasksIn.
constexpr auto kCountAttention = db::SqlText(R"sql(
SELECT COALESCE(SUM(CASE WHEN status IN )sql") +
                                 db::kRunningTasksIn + db::SqlText(R"sql( THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN status = 'blocked' AND attention_acknowledged_at IS NULL
                          AND user_response_at IS NULL THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN status = 'failed' AND attention_acknowledged_at IS NULL
                          AND user_response_at IS NULL THEN 1 ELSE 0 END), 0)
FROM workspace_tasks)sql");

// The CASE puts status before time: a blocked task updated at 100 comes before a failed one
// updated at 900, while of two failed tasks at 100 and 900 the one at 900 wins. The WHERE clause
// admits just these two statuses, so the ELSE is not reached.
constexpr std::string_view kLatestAttention = R"sql(
SELECT id, title, status, result_summary, error, updated_at
FROM workspace_tasks
WHERE status IN ('blocked', 'failed') AND attention_acknowledged_at IS NULL AND user_response_at IS NULL
ORDER BY CASE status WHEN 'blocked' THEN 0 WHEN 'failed' THEN 1 ELSE 2 END, updated_at DESC
LIMIT 1)sql";

// With what the task's run ended with, which its row shows beside the task's status.
constexpr std::string_view kSnapshotTasks = R"sql(
SELECT t.id, t.created_by_workspace_agent_id, t.assigned_to_workspace_agent_id, t.assigned_agent_definition_id,
       t.title, t.instructions, t.status, t.result_summary, t.error, t.session_id, t.run_id, t.created_at,
       t.updated_at, t.completed_at, t.attention_acknowledged_at, t.user_response, t.user_response_at,
       r.error_kind, r.notices_json
FROM workspace_tasks t LEFT JOIN assistant_runs r ON r.id = t.run_id
ORDER BY t.updated_at DESC, t.created_at DESC
LIMIT ?1)sql";

// Reads every listed column into its member; the first column that does not read fails.
template <class T>
Status read_into(T& out, Result<T> r, std::string& error) {
  // The text goes to `error` as well as into the status, so a caller can chain reads with `||`,
  // stop at the first failure and still report its cause. `out` is left as it was.
  if (!r) {
    error = std::move(r.error().text);
    return fail(ErrorKind::Other, error);
  }
  out = std::move(*r);
  return {};
}

// Indices 0 to 18 follow the SELECT list of kSnapshotTasks; a column added in the middle shifts
// those after it. The first 17 must read, or the row fails.
Result<WorkspaceTaskView> decode_workspace_task_row(const db::Row& row, std::string_view workspace_id,
                                                    const std::map<std::string, std::string, std::less<>>& names) {
  WorkspaceTaskView t;
  std::string err;
  std::string status;
  if (!read_into(t.id, row.text(0), err) || !read_into(t.created_by_workspace_agent_id, row.optional_text(1), err) ||
      !read_into(t.assigned_to_workspace_agent_id, row.text(2), err) ||
      !read_into(t.assigned_agent_definition_id, row.text(3), err) || !read_into(t.title, row.text(4), err) ||
      !read_into(t.instructions, row.text(5), err) || !read_into(status, row.text(6), err) ||
      !read_into(t.result_summary, row.optional_text(7), err) || !read_into(t.error, row.optional_text(8), err) ||
      !read_into(t.session_id, row.optional_text(9), err) || !read_into(t.run_id, row.optional_text(10), err) ||
      !read_into(t.created_at, row.int64(11), err) || !read_into(t.updated_at, row.int64(12), err) ||
      !read_into(t.completed_at, row.optional_int64(13), err) ||
      !read_into(t.attention_acknowledged_at, row.optional_int64(14), err) ||
      !read_into(t.user_response, row.optional_text(15), err) ||
      !read_into(t.user_response_at, row.optional_int64(16), err))
    return fail(ErrorKind::Other, err);
  // The run's part is what the row shows beside the status: a kind this build does not
  // know, or notices that do not read, leave the task as its own columns say.
  if (auto kind = row.optional_text(17); kind && *kind) t.run_error_kind = error_kind_named(**kind);
  // A task without a matching run has NULL here through the LEFT JOIN, and the notices keep their
  // default.
  if (auto notices = row.optional_text(18); notices && *notices)
    if (auto read = json::from_text<std::vector<records::RunNotice>>(**notices)) t.run_notices = std::move(*read);
  // The column holds a bare word, but the decoder reads JSON, so blocked becomes "blocked" in
  // quotes first. An unknown word fails the row, and with it the whole snapshot load.
  auto parsed = json::from_text<records::WorkspaceTaskStatus>("\"" + status + "\"");
  if (!parsed) return fail(ErrorKind::Other, "unknown workspace task status: " + status);
  t.status = *parsed;
  t.workspace_id = std::string(workspace_id);
  // The creator is optional, and one that `names` does not list leaves the display name unset.
  if (t.created_by_workspace_agent_id)
    if (auto it = names.find(*t.created_by_workspace_agent_id); it != names.end())
      t.created_by_display_name = it->second;
  // Unlike the creator, the assignee falls back to its definition id when `names` has no entry.
  auto assignee = names.find(t.assigned_to_workspace_agent_id);
  t.assigned_agent_display_name = assignee != names.end() ? assignee->second : t.assigned_agent_definition_id;
  return t;
}

}  // namespace

Result<WorkspaceTaskCounters> count_workspace_task_attention(db::Connection& c) {
  constexpr std::string_view prefix = "Failed to count workspace task attention: ";
  auto st = c.prepare(kCountAttention);
  if (!st) return fail(std::string(prefix) + st.error());
  auto more = st->step();
  if (!more) return fail(std::string(prefix) + more.error());
  WorkspaceTaskCounters out;
  // An aggregate without GROUP BY yields one row even for an empty table, so this only guards the
  // read below.
  if (!*more) return out;
  auto row = st->row();
  auto running = row.int64(0), blocked = row.int64(1), failed = row.int64(2);
  // All three are checked before one is dereferenced; the leftmost failing column gives the error.
  for (const auto* r : {&running, &blocked, &failed})
    if (!*r) return fail(std::string(prefix) + r->error());
  out.running = *running;
  out.blocked = *blocked;
  out.failed = *failed;
  return out;
}

Result<std::optional<LatestAttentionTask>> load_latest_attention_task(db::Connection& c) {
  constexpr std::string_view prefix = "Failed to load latest workspace attention task: ";
  auto st = detail::prepare(c, kLatestAttention, prefix);
  if (!st) return fail(std::move(st.error()));
  return load_optional_row(*st, prefix, [prefix](const db::Row& row) -> Result<LatestAttentionTask> {
    LatestAttentionTask t;
    std::optional<std::string> summary, error;
    std::string err;
    if (!read_into(t.id, row.text(0), err) || !read_into(t.title, row.text(1), err) ||
        !read_into(t.status, row.text(2), err) || !read_into(summary, row.optional_text(3), err) ||
        !read_into(error, row.optional_text(4), err) || !read_into(t.updated_at, row.int64(5), err))
      return fail(ErrorKind::Other, std::string(prefix) + err);
    // The error wins when both are present: error "timeout" with summary "half done" shows
    // "timeout". The test is for presence, so an empty error text still hides the summary.
    t.summary = error ? std::move(error) : std::move(summary);
    return t;
  });
}

Result<std::vector<WorkspaceTaskView>> load_snapshot_tasks(
    db::Connection& c, std::string_view workspace_id, const std::map<std::string, std::string, std::less<>>& names) {
  constexpr std::string_view prefix = "Failed to load workspace tasks: ";
  auto st = c.prepare(kSnapshotTasks);
  if (!st) return fail(std::string(prefix) + st.error());
  st->bind(1, kSnapshotTaskLimit);
  std::vector<WorkspaceTaskView> out;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::string(prefix) + more.error());
    // Running out of rows is the one successful exit; a row that fails to decode drops those
    // already collected.
    if (!*more) return out;
    auto task = decode_workspace_task_row(st->row(), workspace_id, names);
    if (!task) return fail(std::string(prefix) + task.error());
    out.push_back(std::move(*task));
  }
}

}  // namespace vexa::assistant::repository
