#pragma once
// The pool cache: one open database per workspace for the life of the process, kept in the
// workspace registry under its lock. Opening repairs work left running, so a workspace is
// never opened twice while its work is live: concurrent first uses share one open.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/workspace_db.hpp"
#include "util/result.hpp"

namespace vexa {

struct SharedWorkspaceRegistry;

// The cached handle (a copy sharing the pool) while its file is at the workspace's place,
// or the workspace's database opened now and cached. Callers that miss while an open of
// the same id is under way wait for its outcome. Only the workspace itself is opened
// (load_workspace_at): "Workspace <id> not found" for an unknown id; "Workspace folder not
// found: …" or "Workspace configuration not found: …" for one gone from disk, which is not
// made again; the rule's text for a folder holding another workspace, which is passed over
// (listed in the registry's `misplaced`); a failed open gives its text, caches nothing,
// and the next call tries again.
boost::asio::awaitable<Result<db::WorkspaceDb>> get_workspace_db(std::shared_ptr<SharedWorkspaceRegistry> registry,
                                                                 std::string workspace_id);

// Hands a database just opened and cached to the registry's opened-hook, if one is set,
// with the queued sessions the open read. Call without the registry's lock.
void notify_workspace_db_opened(SharedWorkspaceRegistry& registry, std::string workspace_id, const db::WorkspaceDb& db,
                                std::optional<Result<std::vector<std::string>>> queued);

// After a statement on a workspace's database failed: whether the database file is gone
// from where the pool opened it (the workspace folder removed, renamed or replaced, the
// file replaced). Then the cache lets go of the pool, which hands out no connection until
// its file is back, and the next use opens what is at the workspace's place.
boost::asio::awaitable<bool> release_moved_workspace_db(std::shared_ptr<SharedWorkspaceRegistry> registry,
                                                        std::string workspace_id, db::WorkspaceDb db);

// Takes the workspace's handle out of the cache (handles given out keep working until
// released); false when none was cached.
bool drop_workspace_db(SharedWorkspaceRegistry& registry, std::string_view workspace_id);

}  // namespace vexa
