#pragma once
// The delegated-task figures the workspace list and snapshot read straight from a
// workspace database. Each runs on one connection (inside WorkspaceDb::run).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/workspace_task.hpp"
#include "workspace_index/summary.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

using records::WorkspaceTaskView;

// Blocked and failed tasks need attention until they are acknowledged or answered.
struct WorkspaceTaskCounters {
  std::int64_t running = 0;
  std::int64_t blocked = 0;
  std::int64_t failed = 0;
};
Result<WorkspaceTaskCounters> count_workspace_task_attention(db::Connection& c);

// Any blocked task outranks every failed one; among equals the latest update wins.
using LatestAttentionTask = WorkspaceSummary::Task;
Result<std::optional<LatestAttentionTask>> load_latest_attention_task(db::Connection& c);

inline constexpr int kSnapshotTaskLimit = 50;

// The 50 most recently updated tasks as the snapshot shows them; `names` maps agent ids to
// display names.
Result<std::vector<WorkspaceTaskView>> load_snapshot_tasks(
    db::Connection& c, std::string_view workspace_id, const std::map<std::string, std::string, std::less<>>& names);

}  // namespace vexa::assistant::repository
