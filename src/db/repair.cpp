/*
 * Marks as failed the rows whose status says work is still under way, and answers whether there
 * are such rows. One descriptor per table carries the condition and the run column, so the check,
 * the list of runs and the updates agree on what counts as unfinished. A caller can ask
 * anything_left_running first, choose from unfinished_run_ids which runs to spare, and hand those
 * to the sweeps, which exclude them. No state is kept between calls, and a failed prepare, bind or
 * step comes back as the result's error.
 */
#include "db/repair.hpp"

#include <string>
#include <string_view>

#include "db/active_status.hpp"

namespace vexa::db {
namespace {

// The rows of one table that a previous process left running, and the column naming their run.
struct LeftRunning {
  std::string_view table;
  std::string_view where;
  std::string_view run_column;
};

// The descriptors below hold views into these texts, so each has to be a named constant that lives
// as long as the program, not a temporary.
constexpr auto kRunningTasksWhere = SqlText("status IN ") + kRunningTasksIn;
constexpr auto kStaleRunsWhere = SqlText("status IN ") + kActiveRunsIn;
constexpr auto kStaleToolCallsWhere = SqlText("status IN ") + kUnfinishedToolCallsIn;
constexpr auto kStaleCompactionsWhere = SqlText("status IN ") + kRunningCompactionsIn;

constexpr LeftRunning kRunningTasks{"workspace_tasks", kRunningTasksWhere, "run_id"};
constexpr LeftRunning kStaleRuns{"assistant_runs", kStaleRunsWhere, "id"};
constexpr LeftRunning kStaleToolCalls{"assistant_tool_calls", kStaleToolCallsWhere, "run_id"};
// No run column here, so update() must get an empty `kept` for this table: the exclusion it builds
// would otherwise lack its column name.
constexpr LeftRunning kStaleCompactions{"assistant_compactions", kStaleCompactionsWhere, {}};

// `set` binds `now` `now_binds` times; the runs in `kept` (bound after it) are left alone.
Result<std::int64_t> update(Connection& conn, LeftRunning rows, std::string_view set, std::int64_t now, int now_binds,
                            const std::vector<std::string>& kept = {}) {
  std::string sql = "UPDATE ";
  sql.append(rows.table).append(" SET ").append(set).append(" WHERE ").append(rows.where);
  // With two runs kept this adds: AND (run_id IS NULL OR run_id NOT IN (?, ?)). The NULL test
  // matters because NULL NOT IN (...) is NULL, not true, so a row without a run would be passed
  // over.
  if (!kept.empty()) {
    sql.append(" AND (").append(rows.run_column).append(" IS NULL OR ").append(rows.run_column).append(" NOT IN (");
    for (std::size_t i = 0; i < kept.size(); ++i) sql.append(i == 0 ? "?" : ", ?");
    sql.append("))");
  }
  // Its text varies with the runs kept: not one for the statement cache.
  auto st = kept.empty() ? conn.prepare(sql) : conn.prepare_uncached(sql);
  if (!st) return fail(std::move(st.error()));
  // Parameters count from 1. With `now_binds` 2, `now` fills 1 and 2 and the first kept id goes to
  // 3, matching the order of the placeholders in the text.
  int at = 1;
  for (; at <= now_binds; ++at) st->bind(at, now);
  for (const auto& id : kept) st->bind(at++, id);
  return st->execute();
}

// The double quotes are part of the stored value in these tables, whereas workspace_tasks gets a
// bare failed.
constexpr std::string_view kFailedOnRestart =
    "status = '\"failed\"', error = 'App restarted while running', completed_at = ?";

}  // namespace

Result<bool> anything_left_running(Connection& conn) {
  std::string sql = "SELECT ";
  for (auto rows : {kRunningTasks, kStaleRuns, kStaleToolCalls, kStaleCompactions}) {
    // "SELECT " is 7 characters, so a longer text already has a term: the first EXISTS gets no OR
    // before it and the later ones do.
    if (sql.size() > 7) sql += " OR ";
    sql.append("EXISTS (SELECT 1 FROM ").append(rows.table).append(" WHERE ").append(rows.where).append(")");
  }
  auto st = conn.prepare_uncached(sql);
  if (!st) return fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  // A SELECT without FROM gives one row, holding 0 or 1 here, so finishing without a row is
  // treated as an error.
  if (!*row) return fail(ErrorKind::Other, "no answer");
  auto any = st->row().int64(0);
  if (!any) return fail(std::move(any.error()));
  return *any != 0;
}

Result<std::vector<std::string>> unfinished_run_ids(Connection& conn) {
  std::string sql = "SELECT id FROM assistant_runs WHERE ";
  sql.append(kStaleRunsWhere.view());
  auto st = conn.prepare_uncached(sql);
  if (!st) return fail(std::move(st.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto id = st->row().text(0);
    if (!id) return fail(std::move(id.error()));
    ids.emplace_back(*id);
  }
  return ids;
}

Result<std::int64_t> sweep_orphaned_workspace_tasks(Connection& conn, std::int64_t now,
                                                    const std::vector<std::string>& kept) {
  return update(conn, kRunningTasks,
                "status = 'failed', error = COALESCE(error, 'task interrupted by app restart'), "
                "updated_at = ?, completed_at = ?",
                now, 2, kept);
}

Result<std::int64_t> recover_stale_runs(Connection& conn, std::int64_t now, const std::vector<std::string>& kept) {
  return update(conn, kStaleRuns, kFailedOnRestart, now, 1, kept);
}

Result<std::int64_t> recover_stale_tool_calls(Connection& conn, std::int64_t now,
                                              const std::vector<std::string>& kept) {
  return update(conn, kStaleToolCalls, kFailedOnRestart, now, 1, kept);
}

Result<std::int64_t> recover_stale_compactions(Connection& conn, std::int64_t now) {
  return update(conn, kStaleCompactions, kFailedOnRestart, now, 1);
}

// Both updates repeat the unfinished condition beside the id, so a run that has already ended
// keeps its status and error, and the answer is then 0.
Result<std::int64_t> fail_unfinished_run(Connection& conn, std::string_view run_id, std::string_view error,
                                         std::int64_t now) {
  auto fail_rows = [&](LeftRunning rows) -> Result<std::int64_t> {
    std::string sql = "UPDATE ";
    sql.append(rows.table)
        .append(" SET status = '\"failed\"', error = ?, completed_at = ? WHERE ")
        .append(rows.where)
        .append(" AND ")
        .append(rows.run_column)
        .append(" = ?");
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(error, now, run_id);
    return st->execute();
  };
  // Tool calls go first, and an error there returns before the run is touched. Their count is
  // dropped: the caller gets the number of runs changed.
  if (auto calls = fail_rows(kStaleToolCalls); !calls) return calls;
  return fail_rows(kStaleRuns);
}

}  // namespace vexa::db
