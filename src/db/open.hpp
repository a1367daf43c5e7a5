#pragma once
// Opening a workspace's database: directory, pool, migrations, restart repair.
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "db/workspace_db.hpp"
#include "util/result.hpp"

namespace vexa::db {

// `<root>/.vexa/data.sqlite`
std::filesystem::path workspace_db_path(const std::filesystem::path& root);

// Creates `<root>/.vexa` (0700) and the database (0600) when missing, brings the schema
// up to date and marks work left running by a previous process as failed. Reads no
// application state; opens of different roots may run at the same time. The same root
// must not be opened while its work is live (the repair would fail that work).
boost::asio::awaitable<Result<WorkspaceDb>> open_workspace_db(std::filesystem::path root);

}  // namespace vexa::db
