#include "db/repair.hpp"

#include <string_view>

namespace vexa::db {
namespace {

Result<std::int64_t> update(Connection& conn, std::string_view sql, std::int64_t now, int now_binds) {
  auto st = conn.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  for (int i = 1; i <= now_binds; ++i) st->bind(i, now);
  return st->execute();
}

}  // namespace

Result<std::int64_t> sweep_orphaned_workspace_tasks(Connection& conn, std::int64_t now) {
  return update(conn,
                "UPDATE workspace_tasks\n"
                "SET status = 'failed',\n"
                "    error = COALESCE(error, 'task interrupted by app restart'),\n"
                "    updated_at = ?,\n"
                "    completed_at = ?\n"
                "WHERE status = 'running'",
                now, 2);
}

Result<std::int64_t> recover_stale_runs(Connection& conn, std::int64_t now) {
  return update(conn,
                "UPDATE assistant_runs\n"
                "SET status = '\"failed\"', error = 'App restarted while running', completed_at = ?\n"
                "WHERE status IN ('\"queued\"', '\"running\"', '\"waiting_for_tool\"')",
                now, 1);
}

Result<std::int64_t> recover_stale_tool_calls(Connection& conn, std::int64_t now) {
  return update(conn,
                "UPDATE assistant_tool_calls\n"
                "SET status = '\"failed\"', error = 'App restarted while running', completed_at = ?\n"
                "WHERE status IN ('\"pending\"', '\"running\"')",
                now, 1);
}

Result<std::int64_t> recover_stale_compactions(Connection& conn, std::int64_t now) {
  return update(conn,
                "UPDATE assistant_compactions\n"
                "SET status = '\"failed\"', error = 'App restarted while running', completed_at = ?\n"
                "WHERE status = '\"running\"'",
                now, 1);
}

}  // namespace vexa::db
