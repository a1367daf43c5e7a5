#pragma once
// Which workspace holds a session or a run, by id: the ids each workspace's database held
// when last read, kept with the pool and its write generation then. Read when a database
// is opened, and again only for a workspace written since, opened afresh or in a folder
// that changed; a lookup loads from the one database the index names and checks it there.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace vexa::db {
class Connection;
class Pool;
class WorkspaceDb;
}  // namespace vexa::db

namespace vexa {

struct SharedWorkspaceRegistry;
struct WorkspaceRegistry;

enum class RecordKind { Session, Run };

struct RecordIds {
  std::vector<std::string> sessions;
  std::vector<std::string> runs;
};

// Reads the ids of a database's sessions and runs; given by the layer that owns those tables.
using RecordIdReader = std::function<Result<RecordIds>(db::Connection& c)>;

// What was read of one workspace's database: the pool, its write generation before the read.
struct KeptRecordIds {
  std::weak_ptr<db::Pool> pool;
  std::uint64_t generation = 0;
  RecordIds ids;
};

// A folder holding workspaces as last looked at: a workspace folder replaced, removed or
// made there changes it.
struct FolderStamp {
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  // Changed at least a second before it was looked at: a change in the same tick of the
  // clock would not show in its time, so one that recent is looked into again.
  bool settled = false;
  bool operator==(const FolderStamp& o) const { return inode == o.inode && mtime_ns == o.mtime_ns; }
};

struct RecordIndex {
  std::map<std::string, KeptRecordIds, std::less<>> kept;  // by workspace id
  // By kind: record id → the workspace id whose database held it.
  std::array<std::unordered_map<std::string, std::string>, 2> owner;
  // Moves whenever a workspace's entry or cached pool changes.
  std::uint64_t epoch = 0;
  // The folders holding registered workspaces, as the last complete refresh found them.
  std::map<std::filesystem::path, FolderStamp> folders;
  // What the last complete refresh started from (Pool::writes_anywhere, epoch): while both
  // stay so and no folder changed, every workspace is read as it is.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> settled;
};

// The workspace the index names for the id, if any (it may no longer hold it).
std::optional<std::string> indexed_owner(const SharedWorkspaceRegistry& registry, RecordKind kind, std::string_view id);

// Reads the ids on `c`, a connection of `db` held by the caller, with the registry's reader.
Result<KeptRecordIds> read_record_ids(const SharedWorkspaceRegistry& registry, const db::WorkspaceDb& db,
                                      db::Connection& c);
// Under the registry's lock: keeps what was read of workspace `id` while its pool is the one
// cached for it (a later write makes it stale, to be read again).
void keep_record_ids(WorkspaceRegistry& r, const std::string& id, KeptRecordIds read);
// Under the registry's lock: drops what was read of workspace `id` and moves the epoch.
void forget_record_ids(WorkspaceRegistry& r, std::string_view id);

struct IndexRefresh {
  // The failures of databases that are in place but could not be read: they may hold an
  // id the index lacks.
  std::vector<std::string> unread;
};

// Brings the index up to date: reads again every registered workspace not read yet,
// written since, or whose cached pool is not the one read, and looks whether the database
// of each workspace in a folder that changed is still the file its pool opened (one that is
// not is let go of and opened again). Nothing is read when nothing changed.
boost::asio::awaitable<IndexRefresh> refresh_record_index(std::shared_ptr<SharedWorkspaceRegistry> registry);

}  // namespace vexa
