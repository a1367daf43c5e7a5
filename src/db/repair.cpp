#include "db/repair.hpp"

#include <string>
#include <string_view>

#include "db/active_status.hpp"

namespace vexa::db {
namespace {

// The rows of one table that a previous process left running.
struct LeftRunning {
  std::string_view table;
  std::string_view where;
};

constexpr auto kRunningTasksWhere = SqlText("status IN ") + kRunningTasksIn;
constexpr auto kStaleRunsWhere = SqlText("status IN ") + kActiveRunsIn;
constexpr auto kStaleToolCallsWhere = SqlText("status IN ") + kUnfinishedToolCallsIn;
constexpr auto kStaleCompactionsWhere = SqlText("status IN ") + kRunningCompactionsIn;

constexpr LeftRunning kRunningTasks{"workspace_tasks", kRunningTasksWhere};
constexpr LeftRunning kStaleRuns{"assistant_runs", kStaleRunsWhere};
constexpr LeftRunning kStaleToolCalls{"assistant_tool_calls", kStaleToolCallsWhere};
constexpr LeftRunning kStaleCompactions{"assistant_compactions", kStaleCompactionsWhere};

Result<std::int64_t> update(Connection& conn, LeftRunning rows, std::string_view set, std::int64_t now, int now_binds) {
  std::string sql = "UPDATE ";
  sql.append(rows.table).append(" SET ").append(set).append(" WHERE ").append(rows.where);
  auto st = conn.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  for (int i = 1; i <= now_binds; ++i) st->bind(i, now);
  return st->execute();
}

constexpr std::string_view kFailedOnRestart =
    "status = '\"failed\"', error = 'App restarted while running', completed_at = ?";

}  // namespace

Result<bool> anything_left_running(Connection& conn) {
  std::string sql = "SELECT ";
  for (auto rows : {kRunningTasks, kStaleRuns, kStaleToolCalls, kStaleCompactions}) {
    if (sql.size() > 7) sql += " OR ";
    sql.append("EXISTS (SELECT 1 FROM ").append(rows.table).append(" WHERE ").append(rows.where).append(")");
  }
  auto st = conn.prepare_uncached(sql);
  if (!st) return fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("no answer");
  auto any = st->row().int64(0);
  if (!any) return fail(std::move(any.error()));
  return *any != 0;
}

Result<std::int64_t> sweep_orphaned_workspace_tasks(Connection& conn, std::int64_t now) {
  return update(conn, kRunningTasks,
                "status = 'failed', error = COALESCE(error, 'task interrupted by app restart'), "
                "updated_at = ?, completed_at = ?",
                now, 2);
}

Result<std::int64_t> recover_stale_runs(Connection& conn, std::int64_t now) {
  return update(conn, kStaleRuns, kFailedOnRestart, now, 1);
}

Result<std::int64_t> recover_stale_tool_calls(Connection& conn, std::int64_t now) {
  return update(conn, kStaleToolCalls, kFailedOnRestart, now, 1);
}

Result<std::int64_t> recover_stale_compactions(Connection& conn, std::int64_t now) {
  return update(conn, kStaleCompactions, kFailedOnRestart, now, 1);
}

}  // namespace vexa::db
