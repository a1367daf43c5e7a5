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
#include <string_view>
#include <variant>
#include <vector>

#include "config/app_config.hpp"
#include "config/workspace_config.hpp"
#include "db/repair.hpp"
#include "util/result.hpp"
#include "workspace_index/record_index.hpp"
#include "workspace_index/summary.hpp"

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
  std::string detail;  // the id, or the error text (other_workspace_text for a mismatch)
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
  // Registered workspaces whose folder was last found holding another workspace
  // (IdMismatch issues), until it holds their own again.
  std::map<std::string, WorkspaceIssue, std::less<>> misplaced;
  // What the list last read of each workspace's database (summary.hpp).
  std::map<std::string, KeptSummary, std::less<>> summaries;
  // Which workspace holds a session or a run (record_index.hpp).
  RecordIndex record_index;
};

// The registry as AppState shares it: one reader-writer lock over everything, pools included.
struct SharedWorkspaceRegistry {
  mutable std::shared_mutex lock;
  WorkspaceRegistry registry;
  // Told (outside the lock) of every database opened and cached for a workspace, with the
  // sessions whose messages wait in its queue when the open read them (none when it did
  // not); set at start-up, before any open.
  using QueuedSessions = Result<std::vector<std::string>>;
  std::function<void(std::string workspace_id, db::WorkspaceDb db, std::optional<QueuedSessions> queued)> on_db_opened;
  // Reads those sessions on the connection an open made; set at start-up, before any open.
  std::function<QueuedSessions(db::Connection& c)> read_queued_sessions;
  // Reads what the list shows of a database; set at start-up, before any open, which then
  // reads it on the connection it opened.
  WorkspaceSummaryReader read_summary;
  // Reads the ids of a database's sessions and runs; set at start-up, before any open, which
  // then reads them on the connection it opened.
  RecordIdReader read_record_ids;
  // What this process knows of the unfinished runs an open's repair finds (db/repair.hpp),
  // so a database opened again under runs of this process keeps them as its own; set at
  // start-up by the run owner, before any open.
  db::RunsOfThisProcess runs_of_this_process;
};

WorkspaceRegistry scan_workspace_dirs(const config::AppConfig& cfg);
void upsert_workspace_entry(WorkspaceRegistry& r, const std::filesystem::path& root, const config::WorkspaceConfig& c);
std::optional<WorkspaceEntry> remove_workspace_entry(WorkspaceRegistry& r, std::string_view id);
std::optional<std::filesystem::path> lookup_workspace_entry(const WorkspaceRegistry& r, std::string_view id);
std::optional<WorkspaceEntry> clone_workspace_entry(const WorkspaceRegistry& r, std::string_view id);
void cache_workspace_db(WorkspaceRegistry& r, std::string_view id, std::shared_ptr<db::WorkspaceDb> pool);
// Whether `pool` is the one kept for the workspace: what was read of another describes
// another file.
bool is_cached_pool(const WorkspaceRegistry& r, std::string_view id, const db::Pool* pool);
void rebuild_workspace_order(WorkspaceRegistry& r);
// Copies of the registered entries in listing order.
std::vector<WorkspaceEntry> collect_indexed_workspaces(const WorkspaceRegistry& r);

// Why a folder is not the workspace it was asked for.
struct NotTheWorkspace {
  enum class Kind {
    Gone,            // no folder, or no configuration in it
    Unreadable,      // a configuration that cannot be read
    OtherWorkspace,  // a configuration that names another id
    Failed,          // an edit refused by its change, or not saved
  };
  Kind kind;
  std::string text;
  // Nothing there to change: the workspace is away, and whatever is at its place is left as it is.
  bool passed_over() const { return kind == Kind::Gone || kind == Kind::OtherWorkspace; }
};

// As a call's error: a workspace that is away is not found.
inline Error as_error(NotTheWorkspace e) {
  return Error{e.passed_over() ? ErrorKind::NotFound : ErrorKind::Other, std::move(e.text)};
}

// The one rule of what a workspace is: the folder at `root` whose configuration names `id`;
// its database must then be the file the pool opened there (db_cache.hpp). Answers that
// configuration, or what is found instead, in a text that names it and where:
// "Workspace folder not found: {root}", "Workspace configuration not found: {file}", the
// configuration's read error, or other_workspace_text. Reads the configuration file.
std::expected<config::WorkspaceConfig, NotTheWorkspace> load_workspace_at(const std::filesystem::path& root,
                                                                          std::string_view id);
// "Workspace folder {root} holds another workspace, {found} (\"{title}\"), not {id}"
std::string other_workspace_text(const std::filesystem::path& root, std::string_view id,
                                 const config::WorkspaceConfig& found);

// Registry lookups from the shared handle (taking the lock).
std::optional<std::filesystem::path> find_workspace_entry(const SharedWorkspaceRegistry& r, std::string_view id);
// The id of the registered workspace whose folder is `root`, as its entry spells it.
std::optional<std::string> find_workspace_id_at(const SharedWorkspaceRegistry& r, const std::filesystem::path& root);

// Under the workspace configuration lock: the configuration of registered workspace `id`
// loaded by the rule above, changed (`change` may refuse with a text) and saved; then its
// entry updated. A folder that is not the workspace is never written.
std::expected<config::WorkspaceConfig, NotTheWorkspace> edit_registered_workspace(
    SharedWorkspaceRegistry& r, std::string_view id, const std::function<Status(config::WorkspaceConfig&)>& change);

}  // namespace vexa
