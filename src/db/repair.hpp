#pragma once
// Restart repair: work a previous process left running is marked failed. Each function
// is one statement and gives the number of rows it changed; `now` is Unix epoch ms.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::db {

// What this process knows of a run an open finds unfinished (its database replaced or
// restored under it): nothing, when a process that is gone left it; or that it is one of
// its own, still under way (left as it is, with its tool calls and its task), or ended
// with `ended_with`, which is then stored as its failure.
struct RunOfThisProcess {
  std::optional<std::string> ended_with;
};
using RunsOfThisProcess = std::function<std::optional<RunOfThisProcess>(std::string_view run_id)>;

// Whether any of the rows below is there to repair: one read, where the repairs would each
// take the write lock to change nothing.
Result<bool> anything_left_running(Connection& conn);

// The ids of the runs queued, running or waiting for a tool.
Result<std::vector<std::string>> unfinished_run_ids(Connection& conn);

// The repairs leave the runs named in `kept` alone, with their tool calls and tasks.
// Tasks 'running' become 'failed' (an error already there stays), updated and completed now.
Result<std::int64_t> sweep_orphaned_workspace_tasks(Connection& conn, std::int64_t now,
                                                    const std::vector<std::string>& kept = {});
// Runs queued, running or waiting for a tool become failed, completed now.
Result<std::int64_t> recover_stale_runs(Connection& conn, std::int64_t now, const std::vector<std::string>& kept = {});
// Tool calls pending or running become failed, completed now.
Result<std::int64_t> recover_stale_tool_calls(Connection& conn, std::int64_t now,
                                              const std::vector<std::string>& kept = {});
// Compactions running become failed, completed now.
Result<std::int64_t> recover_stale_compactions(Connection& conn, std::int64_t now);
// One unfinished run failed with `error`, its unfinished tool calls too; 1 when it changed.
Result<std::int64_t> fail_unfinished_run(Connection& conn, std::string_view run_id, std::string_view error,
                                         std::int64_t now);

}  // namespace vexa::db
