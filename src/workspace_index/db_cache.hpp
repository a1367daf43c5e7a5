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

// The cached handle (a copy sharing the pool), or the workspace's database opened now and
// cached. Callers that miss while an open of the same id is under way wait for its
// outcome. "Workspace <id> not found" for an unknown id; "Workspace folder not found: …"
// or "Workspace configuration not found: …" for one that is gone from disk, which is not
// made again; a failed open gives its text, caches nothing, and the next call tries again.
boost::asio::awaitable<Result<db::WorkspaceDb>> get_workspace_db(std::shared_ptr<SharedWorkspaceRegistry> registry,
                                                                 std::string workspace_id);

// Hands a database just opened and cached to the registry's opened-hook, if one is set.
// Call without the registry's lock.
void notify_workspace_db_opened(SharedWorkspaceRegistry& registry, std::string workspace_id, const db::WorkspaceDb& db);

// After a statement on a workspace's database failed: whether the database file is gone
// from where the pool opened it (the workspace folder removed or renamed, the file
// replaced). Then the cache lets go of the pool, whose connections close once nothing
// holds it, and the workspace opens again on first use once it is back.
boost::asio::awaitable<bool> release_moved_workspace_db(std::shared_ptr<SharedWorkspaceRegistry> registry,
                                                        std::string workspace_id, db::WorkspaceDb db);

// Takes the workspace's handle out of the cache (handles given out keep working until
// released); false when none was cached.
bool drop_workspace_db(SharedWorkspaceRegistry& registry, std::string_view workspace_id);

}  // namespace vexa
