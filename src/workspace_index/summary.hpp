#pragma once
// What the workspace list shows of each workspace's database, kept from the last read for as
// long as nothing is written to that database: with thousands of workspaces, listing them
// again opens none of their databases, which close when idle.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vexa::db {
class Connection;
class Pool;
class WorkspaceDb;
}  // namespace vexa::db

namespace vexa {

struct SharedWorkspaceRegistry;
struct WorkspaceRegistry;

struct WorkspaceSummary {
  std::int64_t message_count = 0;  // of the workspace session
  std::int64_t running_tasks = 0;
  // Blocked and failed tasks that still need attention (neither acknowledged nor answered).
  std::int64_t blocked_tasks = 0;
  std::int64_t failed_tasks = 0;
  // The most urgent of those: any blocked one before every failed one, then the latest.
  struct Task {
    std::string id;
    std::string title;
    std::string status;
    std::optional<std::string> summary;  // its error, else its result summary
    std::int64_t updated_at = 0;
  };
  std::optional<Task> latest_attention;
};

// Reads a workspace's summary on a connection of its database; its workspace session is
// the default agent's. Given by the layer that owns those tables.
using WorkspaceSummaryReader = std::function<Result<WorkspaceSummary>(db::Connection& c, std::string_view workspace_id,
                                                                      std::string_view default_agent_id)>;

// A summary and what it was read from: the pool, its write generation then, the default
// agent it was read for.
struct KeptSummary {
  std::weak_ptr<db::Pool> pool;
  std::uint64_t generation = 0;
  std::string default_agent_id;
  WorkspaceSummary summary;
};

// The summary of workspace `id` as it was read from `db`, if nothing has been written to
// that pool since and it was read for `default_agent_id`.
std::optional<WorkspaceSummary> kept_workspace_summary(const SharedWorkspaceRegistry& registry, std::string_view id,
                                                       const db::WorkspaceDb& db, std::string_view default_agent_id);

// Reads the summary of workspace `id` with the registry's reader on `c`, a connection of
// `db` held by the caller.
Result<KeptSummary> read_workspace_summary(const SharedWorkspaceRegistry& registry, std::string_view id,
                                           const db::WorkspaceDb& db, db::Connection& c, std::string default_agent_id);
// Keeps what was read, under the registry's lock, while it is still so: its pool is the one
// cached for `id` and nothing was written to it since.
void keep_workspace_summary(WorkspaceRegistry& r, const std::string& id, KeptSummary read);

}  // namespace vexa
