#pragma once
// Opening a workspace's database: directory, pool, migrations, restart repair.
#include <chrono>
#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "db/repair.hpp"
#include "db/workspace_db.hpp"
#include "util/result.hpp"

namespace vexa::db {

// How long a workspace database's connection stays open unused. With thousands of
// workspaces read in turn (the workspace list, session lookups), keeping them open would
// hold three descriptors and the memory of a connection per workspace; a closed one
// reopens on its next statement in a fraction of a millisecond. The handle stays valid.
inline constexpr std::chrono::milliseconds kWorkspaceIdleTimeout{5'000};
// The idle period of the workspace databases opened from now on (tests choose one that
// never falls due by itself, and close connections with reap_idle_connections; a start
// takes VEXA_DB_IDLE_TIMEOUT_MS, which tests set to reach a database with none open).
void set_workspace_idle_timeout(std::chrono::milliseconds period);

// `<root>/.vexa/data.sqlite`
std::filesystem::path workspace_db_path(const std::filesystem::path& root);

// Creates `<root>/.vexa` (0700) and the database (0600) when missing, brings the schema
// up to date and marks work left running by a previous process as failed. Reads no
// application state; opens of different roots may run at the same time. The same root
// must not be opened while its work is live (the repair would fail that work).
boost::asio::awaitable<Result<WorkspaceDb>> open_workspace_db(std::filesystem::path root);
// The same on the calling thread, which must be one that may block; `then`, when given,
// runs last on the connection the open used, before it goes back to the pool, inside a
// read transaction of the open's (so it begins none of its own). The repair
// asks `own` about each run it finds unfinished: the runs of this process are not repaired
// as a gone process's (repair.hpp).
using OpenedHook = std::function<void(const WorkspaceDb& db, Connection& c)>;
Result<WorkspaceDb> open_workspace_db_blocking(const std::filesystem::path& root, const OpenedHook& then = {},
                                               const RunsOfThisProcess& own = {});

}  // namespace vexa::db
