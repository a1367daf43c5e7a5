#pragma once
// Restart repair: work a previous process left running is marked failed. Each function
// is one statement and gives the number of rows it changed; `now` is Unix epoch ms.
#include <cstdint>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::db {

// Whether any of the rows below is there to repair: one read, where the repairs would each
// take the write lock to change nothing.
Result<bool> anything_left_running(Connection& conn);

// Tasks 'running' become 'failed' (an error already there stays), updated and completed now.
Result<std::int64_t> sweep_orphaned_workspace_tasks(Connection& conn, std::int64_t now);
// Runs queued, running or waiting for a tool become failed, completed now.
Result<std::int64_t> recover_stale_runs(Connection& conn, std::int64_t now);
// Tool calls pending or running become failed, completed now.
Result<std::int64_t> recover_stale_tool_calls(Connection& conn, std::int64_t now);
// Compactions running become failed, completed now.
Result<std::int64_t> recover_stale_compactions(Connection& conn, std::int64_t now);

}  // namespace vexa::db
