#include "workspace_index/db_cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "db/open.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::WorkspaceDb;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One open under way: its outcome, and the callers waiting for it.
struct PendingOpen {
  std::mutex mutex;
  std::optional<Result<WorkspaceDb>> outcome;
  std::vector<std::shared_ptr<Signal>> waiters;
};

namespace {

constexpr const char* kDbCacheLog = "vexa_lib::workspace_index";

std::optional<WorkspaceDb> cached(const WorkspaceRegistry& r, std::string_view id) {
  auto it = r.pools.find(id);
  if (it == r.pools.end() || !it->second) return std::nullopt;
  return *it->second;
}

void publish(PendingOpen& p, Result<WorkspaceDb> outcome) {
  std::vector<std::shared_ptr<Signal>> waiters;
  {
    std::lock_guard l(p.mutex);
    p.outcome = std::move(outcome);
    waiters.swap(p.waiters);
  }
  for (auto& w : waiters) w->try_send(boost::system::error_code());
}

// Lets go of the cached pool `db` of `id`, whose file is out of its place. A run or a
// command may still hold it; it is taken back if the same file returns.
void let_go(SharedWorkspaceRegistry& reg, const std::string& id, const WorkspaceDb& db) {
  bool let_go = false;
  {
    std::unique_lock lock(reg.lock);
    auto& r = reg.registry;
    if (auto it = r.pools.find(id); it != r.pools.end() && it->second && it->second->same_pool(db)) {
      r.pools.erase(it);
      r.summaries.erase(id);
      forget_record_ids(r, id);
      if (r.entries.contains(id)) r.released.insert_or_assign(id, db.weak_pool());
      let_go = true;
    }
  }
  if (let_go)
    log::warn(kDbCacheLog,
              "A workspace's database file is no longer where it was opened (its folder removed, renamed or replaced, "
              "or the file replaced); letting go of it workspace_id={} path={}",
              id, db.path().string());
}

// Notes what the workspace's place held when it was last looked at: another workspace
// (said once in the log, and listed), or not (the note is dropped; `back` when it is the
// workspace again).
void note_place(SharedWorkspaceRegistry& reg, const std::string& id, const fs::path& root,
                const std::optional<std::string>& other, bool back) {
  bool news = false;
  {
    std::unique_lock lock(reg.lock);
    auto& r = reg.registry;
    auto it = r.misplaced.find(id);
    if (!other) {
      if (it == r.misplaced.end()) return;
      r.misplaced.erase(it);
      news = back;
    } else if (it == r.misplaced.end() || it->second.detail != *other) {
      if (!r.entries.contains(id)) return;
      r.misplaced.insert_or_assign(id, WorkspaceIssue{WorkspaceIssue::Kind::IdMismatch, root, *other});
      news = true;
    }
  }
  if (!news) return;
  if (other)
    log::warn(kDbCacheLog, "Passing over a workspace whose folder holds another one; nothing is written there: {}",
              *other);
  else log::info(kDbCacheLog, "A workspace's folder holds it again workspace_id={} path={}", id, root.string());
}

// Runs apart from the callers, so an open is finished and its outcome published even when
// the caller that started it is cancelled.
rt::Task<void> open_and_cache(std::shared_ptr<SharedWorkspaceRegistry> reg, std::string id,
                              std::shared_ptr<PendingOpen> pending) {
  Result<WorkspaceDb> outcome = fail(ErrorKind::NotFound, "Workspace " + id + " not found");
  bool taken_back = false;
  std::optional<KeptSummary> summary;
  std::optional<KeptRecordIds> record_ids;
  std::optional<SharedWorkspaceRegistry::QueuedSessions> queued;
  try {
    if (auto root = find_workspace_entry(*reg, id)) {
      std::shared_ptr<db::Pool> kept;
      db::RunsOfThisProcess own;
      std::function<SharedWorkspaceRegistry::QueuedSessions(db::Connection&)> read_queued;
      {
        std::shared_lock lock(reg->lock);
        if (auto it = reg->registry.released.find(id); it != reg->registry.released.end()) kept = it->second.lock();
        own = reg->runs_of_this_process;
        read_queued = reg->read_queued_sessions;
      }
      // Only the workspace itself is opened. Not one gone from disk: the open would make its
      // folder again, and one renamed away could then not be renamed back. Not another
      // workspace's folder at its place. A pool let go of that a run still holds is taken
      // back once its file is in place again: opening afresh would repair that run's work
      // as left over by an earlier process. One blocking step for all of it, the list's
      // summary and the queued sessions read on the connection the open made: start-up
      // opens thousands.
      std::optional<std::string> other;
      bool itself = false;
      auto open = [&]() -> Result<WorkspaceDb> {
        auto there = load_workspace_at(*root, id);
        if (!there) {
          if (there.error().kind == NotTheWorkspace::Kind::OtherWorkspace) other = there.error().text;
          return fail(as_error(std::move(there.error())));
        }
        itself = true;
        if (kept && kept->place() == db::Place::Here) {
          taken_back = true;
          return WorkspaceDb(std::move(kept));
        }
        // Without it the list reads the summary itself.
        return db::open_workspace_db_blocking(
            *root,
            [&](const WorkspaceDb& db, db::Connection& c) {
              if (auto read = read_workspace_summary(*reg, id, db, c, there->default_agent_id))
                summary = std::move(*read);
              if (auto read = read_record_ids(*reg, db, c)) record_ids = std::move(*read);
              if (read_queued) queued = read_queued(c);
            },
            own);
      };
      outcome = co_await rt::blocking(open);
      note_place(*reg, id, *root, other, itself);
    }
  } catch (const std::exception& e) {
    outcome = fail(ErrorKind::Other, std::string("Failed to open workspace database: ") + e.what());
  }
  bool cached_now = false;
  {
    std::unique_lock lock(reg->lock);
    auto& r = reg->registry;
    // A workspace deleted while it was opening is not cached again.
    if (outcome && r.entries.contains(id)) {
      cache_workspace_db(r, id, std::make_shared<WorkspaceDb>(*outcome));
      r.released.erase(id);
      if (summary) keep_workspace_summary(r, id, std::move(*summary));
      if (record_ids) keep_record_ids(r, id, std::move(*record_ids));
      cached_now = true;
    }
    if (auto it = r.opening.find(id); it != r.opening.end() && it->second == pending) r.opening.erase(it);
  }
  if (taken_back && cached_now) log::info(kDbCacheLog, "A workspace's database is back in place workspace_id={}", id);
  else if (cached_now) notify_workspace_db_opened(*reg, id, *outcome, std::move(queued));
  publish(*pending, std::move(outcome));
}

}  // namespace

rt::Task<Result<db::WorkspaceDb>> get_workspace_db(std::shared_ptr<SharedWorkspaceRegistry> reg,
                                                   std::string workspace_id) {
  std::optional<WorkspaceDb> hit;
  {
    std::shared_lock lock(reg->lock);
    hit = cached(reg->registry, workspace_id);
  }
  if (hit) {
    // Writes to a file deleted or renamed away never fail, so the handle goes out only
    // while its file is at the workspace's place; otherwise what is there is opened.
    auto check = [&hit] { return hit->pool().place(); };
    if (co_await rt::blocking(check) == db::Place::Here) co_return std::move(*hit);
    let_go(*reg, workspace_id, *hit);
  }
  std::shared_ptr<PendingOpen> pending;
  bool lead = false;
  {
    std::unique_lock lock(reg->lock);
    auto& r = reg->registry;
    // Another caller may have opened it meanwhile; that open checked what it opened.
    if (auto again = cached(r, workspace_id); again && !(hit && again->same_pool(*hit))) co_return std::move(*again);
    auto& slot = r.opening[workspace_id];
    if (!slot) {
      slot = std::make_shared<PendingOpen>();
      lead = true;
    }
    pending = slot;
  }
  auto ex = co_await asio::this_coro::executor;
  if (lead) rt::spawn_detached(ex, open_and_cache(reg, workspace_id, pending), "workspace database open");

  auto signal = std::make_shared<Signal>(ex, 1);
  bool wait = false;
  {
    std::lock_guard l(pending->mutex);
    if (!pending->outcome) {
      pending->waiters.push_back(signal);
      wait = true;
    }
  }
  if (wait) (void)co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard l(pending->mutex);
  // A wait cancelled before the open ended has no outcome to give; the open goes on.
  if (!pending->outcome)
    co_return fail(ErrorKind::Other, "The wait for workspace " + workspace_id + "'s database was cancelled");
  co_return *pending->outcome;
}

void notify_workspace_db_opened(SharedWorkspaceRegistry& registry, std::string workspace_id, const WorkspaceDb& db,
                                std::optional<Result<std::vector<std::string>>> queued) {
  decltype(registry.on_db_opened) hook;
  {
    std::shared_lock lock(registry.lock);
    hook = registry.on_db_opened;
  }
  if (hook) hook(std::move(workspace_id), db, std::move(queued));
}

rt::Task<bool> release_moved_workspace_db(std::shared_ptr<SharedWorkspaceRegistry> registry, std::string workspace_id,
                                          db::WorkspaceDb db) {
  auto check = [&db] { return db.pool().place(); };
  if (co_await rt::blocking(check) == db::Place::Here) co_return false;
  let_go(*registry, workspace_id, db);
  co_return true;
}

bool drop_workspace_db(SharedWorkspaceRegistry& registry, std::string_view workspace_id) {
  std::unique_lock lock(registry.lock);
  registry.registry.summaries.erase(std::string(workspace_id));
  forget_record_ids(registry.registry, workspace_id);
  return registry.registry.pools.erase(std::string(workspace_id)) > 0;
}

}  // namespace vexa
