#pragma once
// Consistent copies of a workspace database.
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "db/workspace_db.hpp"
#include "util/result.hpp"

namespace vexa::db {

// Copies the database behind `src` into the new file `dst` (created 0600; an existing file
// is refused) with SQLite's online backup: a consistent copy while the pool is in use,
// where copying the file could catch a half-checkpointed write-ahead log.
boost::asio::awaitable<Status> backup_database(WorkspaceDb src, std::filesystem::path dst);
// The same on a connection of the source, for code already on a blocking thread.
Status backup_connection(Connection& src, const std::filesystem::path& dst);

}  // namespace vexa::db
