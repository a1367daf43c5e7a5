#pragma once
// The in-memory index of known workspaces: summaries of their configurations, their
// listing order, the folders that were left out, and the open database pools.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "config/app_config.hpp"
#include "config/workspace_config.hpp"
#include "util/result.hpp"

namespace vexa::db {
class Pool;
class WorkspaceDb;
}  // namespace vexa::db

namespace vexa {

struct PendingOpen;

struct WorkspaceEntry {
  std::string id;
  std::filesystem::path root;
  std::string title;
  std::string default_agent_id;
  std::optional<config::ScheduleKind> schedule_kind;  // set when the schedule is enabled
  std::int64_t updated_at = 0;
  std::int64_t last_run_completed_at = 0;
  std::int64_t last_opened_at = 0;
  std::int64_t starred_at = 0;
  bool schedule_enabled = false;
  bool schedule_paused = false;
};

struct WorkspaceIssue {
  enum class Kind { NotAWorkspaceId, DuplicateId, UnreadableConfig, IdMismatch, DatabaseNotOpened };
  Kind kind;
  std::filesystem::path path;
  std::string detail;  // the id, the error text, or "folder != config id"
};

struct WorkspaceRegistry {
  std::vector<std::string> order;
  std::vector<WorkspaceIssue> issues;
  std::map<std::string, WorkspaceEntry, std::less<>> entries;
  std::map<std::string, std::shared_ptr<db::WorkspaceDb>, std::less<>> pools;
  // Opens under way (db_cache.hpp): later first uses wait for them instead of opening again.
  std::map<std::string, std::shared_ptr<PendingOpen>, std::less<>> opening;
  // Pools let go of when their workspace's database file moved away (db_cache.hpp). One
  // still held by a command or a run is taken back if the same file returns.
  std::map<std::string, std::weak_ptr<db::Pool>, std::less<>> released;
};

// The registry as AppState shares it: one reader-writer lock over everything, pools included.
struct SharedWorkspaceRegistry {
  mutable std::shared_mutex lock;
  WorkspaceRegistry registry;
  // Told (outside the lock) of every database opened and cached for a workspace; set at
  // start-up, before any open.
  std::function<void(std::string workspace_id, db::WorkspaceDb db)> on_db_opened;
};

WorkspaceRegistry scan_workspace_dirs(const config::AppConfig& cfg);
void upsert_workspace_entry(WorkspaceRegistry& r, const std::filesystem::path& root, const config::WorkspaceConfig& c);
std::optional<WorkspaceEntry> remove_workspace_entry(WorkspaceRegistry& r, std::string_view id);
std::optional<std::filesystem::path> lookup_workspace_entry(const WorkspaceRegistry& r, std::string_view id);
std::optional<WorkspaceEntry> clone_workspace_entry(const WorkspaceRegistry& r, std::string_view id);
void cache_workspace_db(WorkspaceRegistry& r, std::string_view id, std::shared_ptr<db::WorkspaceDb> pool);
void rebuild_workspace_order(WorkspaceRegistry& r);
// Copies of the registered entries in listing order.
std::vector<WorkspaceEntry> collect_indexed_workspaces(const WorkspaceRegistry& r);

// Whether a registered workspace is still on disk: its folder with its configuration file.
// "Workspace folder not found: {root}" or "Workspace configuration not found: {file}".
Status workspace_on_disk(const std::filesystem::path& root);

// Registry lookups from the shared handle (taking the lock).
std::optional<std::filesystem::path> find_workspace_entry(const SharedWorkspaceRegistry& r, std::string_view id);

}  // namespace vexa
