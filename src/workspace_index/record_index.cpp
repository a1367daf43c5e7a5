/*
 * Keeps an in-memory map from session and run ids to the workspace that owns them, so finding an
 * owner needs no query. A refresh stops early when the write counter, the epoch and the folder
 * stamps show no change; otherwise it rereads only the workspaces whose cached pool or write
 * generation differs from what was kept. The index lives in the registry under its lock, which is
 * released during file checks and queries. keep_record_ids and forget_record_ids take no lock
 * themselves, so their caller must hold it exclusively.
 */
#include "workspace_index/record_index.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sys/stat.h>

#include "db/workspace_db.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {
namespace fs = std::filesystem;

namespace {
constexpr const char* kIndexLog = "vexa_lib::workspace_index";

std::size_t slot(RecordKind kind) { return kind == RecordKind::Session ? 0 : 1; }

// Erases only ids still mapped to this workspace. If a later read of another workspace claimed the
// same id, that owner stays.
void drop_owned(RecordIndex& index, const std::string& workspace_id, const RecordIds& ids) {
  auto drop = [&](RecordKind kind, const std::vector<std::string>& list) {
    auto& owner = index.owner[slot(kind)];
    for (const auto& id : list)
      if (auto it = owner.find(id); it != owner.end() && it->second == workspace_id) owner.erase(it);
  };
  drop(RecordKind::Session, ids.sessions);
  drop(RecordKind::Run, ids.runs);
}

std::optional<FolderStamp> stamp_folder(const fs::path& folder, std::int64_t now_ns) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  FolderStamp s;
  s.inode = st.st_ino;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A folder changed within the last second could change again without its mtime showing it, so
  // its stamp is not relied on. An mtime of 10.0 s is unsettled when looked at at 10.5 s and
  // settled at 11.5 s.
  s.settled = s.mtime_ns + 1'000'000'000 < now_ns;
  return s;
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Call with the registry's lock held. Ids are stale when none were kept, no pool is cached, they
// came from another pool, or the pool's write generation has moved since.
bool is_stale(const WorkspaceRegistry& r, const std::string& id) {
  auto kept = r.record_index.kept.find(id);
  auto cached = r.pools.find(id);
  if (kept == r.record_index.kept.end() || cached == r.pools.end() || !cached->second) return true;
  auto pool = kept->second.pool.lock();
  // The cached pool is not null here, so an expired `pool` differs from it and the test ends
  // before `pool` is dereferenced.
  return pool.get() != &cached->second->pool() || kept->second.generation != pool->write_generation();
}
}  // namespace

// Answers from the index as it stands and does not refresh it: nullopt means the id is not
// indexed, not that no such record exists.
std::optional<std::string> indexed_owner(const SharedWorkspaceRegistry& registry, RecordKind kind,
                                         std::string_view id) {
  std::shared_lock lock(registry.lock);
  const auto& owner = registry.registry.record_index.owner[slot(kind)];
  if (auto it = owner.find(std::string(id)); it != owner.end()) return it->second;
  return std::nullopt;
}

Result<KeptRecordIds> read_record_ids(const SharedWorkspaceRegistry& registry, const db::WorkspaceDb& db,
                                      db::Connection& c) {
  RecordIdReader reader;
  {
    std::shared_lock lock(registry.lock);
    // Copied out so that the query below runs without the registry's lock.
    reader = registry.read_record_ids;
  }
  if (!reader) return fail(ErrorKind::Other, "no reader of record ids");
  // Taken before the query: a write given back meanwhile makes this read stale.
  KeptRecordIds read{db.weak_pool(), db.pool().write_generation(), {}};
  auto ids = reader(c);
  if (!ids) return fail(std::move(ids.error()));
  read.ids = std::move(*ids);
  return read;
}

void keep_record_ids(WorkspaceRegistry& r, const std::string& id, KeptRecordIds read) {
  // The cached pool may have been dropped or replaced while the query ran; ids read through
  // another pool are discarded.
  if (!is_cached_pool(r, id, read.pool.lock().get())) return;
  auto& index = r.record_index;
  // The old ids go first, so records deleted since the last read lose their owner: s1, s2 followed
  // by a read of s2, s3 leaves s2, s3.
  if (auto old = index.kept.find(id); old != index.kept.end()) drop_owned(index, id, old->second.ids);
  for (const auto& s : read.ids.sessions) index.owner[slot(RecordKind::Session)].insert_or_assign(s, id);
  for (const auto& run : read.ids.runs) index.owner[slot(RecordKind::Run)].insert_or_assign(run, id);
  index.kept.insert_or_assign(id, std::move(read));
}

void forget_record_ids(WorkspaceRegistry& r, std::string_view id) {
  auto& index = r.record_index;
  // Raised even when no ids were kept, so that a refresh under way notices and does not mark its
  // result settled.
  ++index.epoch;
  auto it = index.kept.find(id);
  if (it == index.kept.end()) return;
  drop_owned(index, it->first, it->second.ids);
  index.kept.erase(it);
}

rt::Task<IndexRefresh> refresh_record_index(std::shared_ptr<SharedWorkspaceRegistry> reg) {
  IndexRefresh out;
  std::pair<std::uint64_t, std::uint64_t> start;
  std::map<fs::path, FolderStamp> folders;
  bool settled = false;
  {
    std::shared_lock lock(reg->lock);
    const auto& index = reg->registry.record_index;
    // The writes first: one given back after this is seen by the next refresh.
    start = {db::Pool::writes_anywhere(), index.epoch};
    settled = index.settled == start;
    folders = index.folders;
  }
  // Which known folders changed, or changed too recently to tell.
  auto look = [&folders] {
    std::set<fs::path> changed;
    auto now = wall_clock_ns();
    for (const auto& [folder, was] : folders) {
      auto is = stamp_folder(folder, now);
      if (!is || !(*is == was) || !was.settled) changed.insert(folder);
    }
    return changed;
  };
  std::set<fs::path> changed = co_await rt::blocking(look);
  // Matching counters are not enough: a folder can be renamed or replaced without any database
  // write, which only the stamps can show.
  if (settled && changed.empty()) co_return out;

  std::vector<std::string> stale;
  std::vector<std::pair<std::string, db::WorkspaceDb>> to_place;
  std::set<fs::path> now_folders;
  {
    std::shared_lock lock(reg->lock);
    const auto& r = reg->registry;
    for (const auto& [id, entry] : r.entries) {
      fs::path folder = entry.root.parent_path();
      // A folder the last refresh did not stamp has nothing to compare with, so its workspaces are
      // looked at too.
      bool look_at = changed.contains(folder) || !folders.contains(folder);
      now_folders.insert(std::move(folder));
      // A stale workspace needs no place check here, since get_workspace_db makes one on a cached
      // pool. One that is not stale has a cached pool, so `at` finds it.
      if (is_stale(r, id)) stale.push_back(id);
      else if (look_at) to_place.emplace_back(id, *r.pools.at(id));
    }
  }
  // The folders' stamps before the places are looked at: a later change shows next time.
  auto check = [&] {
    std::map<fs::path, FolderStamp> stamps;
    auto now = wall_clock_ns();
    for (const auto& folder : now_folders)
      if (auto s = stamp_folder(folder, now)) stamps.emplace(folder, *s);
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < to_place.size(); ++i)
      if (to_place[i].second.pool().place() != db::Place::Here) moved.push_back(i);
    return std::pair(std::move(stamps), std::move(moved));
  };
  auto [stamps, moved] = co_await rt::blocking(check);
  for (std::size_t i : moved) {
    auto& [id, db] = to_place[i];
    (void)co_await release_moved_workspace_db(reg, id, db);
    // Goes through get_workspace_db below, which opens what is at the workspace's place now.
    stale.push_back(id);
  }

  bool complete = true;
  for (const auto& id : stale) {
    auto db = co_await get_workspace_db(reg, id);
    if (!db) {
      // Not at its place (gone, another workspace's folder, unreadable): nothing to read.
      log::warn(kIndexLog,
                "Leaving out of the record index a workspace whose database cannot be opened "
                "workspace_id={} error={}",
                id, db.error());
      complete = false;
      continue;
    }
    {
      // Its open may have read it already.
      std::shared_lock lock(reg->lock);
      if (!is_stale(reg->registry, id)) continue;
    }
    auto read = co_await db->run([&](db::Connection& c) { return read_record_ids(*reg, *db, c); });
    if (!read) {
      bool gone = co_await release_moved_workspace_db(reg, id, *db);
      log::warn(kIndexLog,
                "Leaving out of the record index a workspace whose database cannot be read "
                "workspace_id={} error={}",
                id, read.error());
      // Only a database still in place that could not be read is reported to the caller; one that
      // has gone is just logged.
      if (!gone) out.unread.push_back(std::move(read.error().text));
      complete = false;
      continue;
    }
    std::unique_lock lock(reg->lock);
    keep_record_ids(reg->registry, id, std::move(*read));
  }
  std::unique_lock lock(reg->lock);
  auto& index = reg->registry.record_index;
  index.folders = std::move(stamps);
  // Stores the counters taken at the start, so a write counted during this pass keeps the next
  // refresh from stopping early. If the epoch was 7 at the start and a pool let go of meanwhile
  // made it 8, nothing is marked settled and the next refresh does a full pass.
  if (complete && index.epoch == start.second) index.settled = start;
  else index.settled.reset();
  co_return out;
}

}  // namespace vexa
