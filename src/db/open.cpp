#include "db/open.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "db/migrate.hpp"
#include "db/repair.hpp"
#include "db/transaction.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/workspace_state.hpp"

namespace vexa::db {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_idle_timeout{kWorkspaceIdleTimeout.count()};

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Owner-only mode on an existing regular file of `dir`, by name: the database files must
// never be opened and closed beside SQLite, since closing any descriptor of a file drops
// every POSIX lock this process holds on it (SQLite's included), and another process could
// then checkpoint and delete the write-ahead log or rebuild the shared memory under us.
void restrict_file_mode(int dir, const std::string& name, mode_t mode) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 07777) == mode)
    return;
  (void)::fchmodat(dir, name.c_str(), mode, 0);
}

Result<std::shared_ptr<Pool>> open_pool(const std::filesystem::path& root, const std::filesystem::path& path,
                                        Lease& first) {
  if (auto made = create_dirs(root, 0777); !made)
    return fail("Failed to create workspace DB directory: " + made.error());
  auto dir = open_workspace_state_dir(root, {}, true, 0700);
  if (!dir) return fail("Failed to create workspace DB directory: " + dir.error());
  struct stat st{};
  if (::fstat(dir->get(), &st) == 0 && (st.st_mode & 07777) != 0700) (void)::fchmod(dir->get(), 0700);
  // Created here rather than by SQLite so it is never readable by others; SQLite gives
  // the -wal and -shm files the same mode.
  (void)path_confinement::create_new_in(*dir, path.filename().native(), 0600);
  // SQLite opens these by name: none of them may lead out of the workspace. The folder
  // was opened after that rule, so a file in it that is missing or no link stays inside;
  // only a link needs its way followed.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = path.filename().string() + suffix;
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno == ENOENT : !S_ISLNK(st.st_mode))
      continue;
    if (auto real = confine_workspace_state_path(root, name); !real)
      return fail("Failed to connect to workspace SQLite database: " + real.error());
  }
  auto pool = Pool::open(PoolOptions{.path = path,
                                     .idle_timeout = std::chrono::milliseconds(g_idle_timeout.load()),
                                     .create_file = false,
                                     .folder = root},
                         &first);
  if (!pool) return fail("Failed to connect to workspace SQLite database: " + pool.error());
  for (const char* suffix : {"", "-wal", "-shm"})
    restrict_file_mode(dir->get(), path.filename().string() + suffix, 0600);
  return pool;
}

// Marks the work a previous process left running as failed; an up-to-date database with
// nothing left running is only read. What this process knows to be its own (a database
// replaced or restored under its runs) is kept, or failed with the reason it ended with.
Status repair_left_running(Connection& c, const RunsOfThisProcess& own) {
  auto any = anything_left_running(c);
  if (!any) return fail("Failed to sweep orphaned workspace_tasks: " + any.error());
  if (!*any) return {};

  std::vector<std::string> kept;
  std::vector<std::pair<std::string, std::string>> ended;
  if (own) {
    auto ids = unfinished_run_ids(c);
    if (!ids) return fail("Failed to recover stale runs: " + ids.error());
    for (auto& id : *ids) {
      auto mine = own(id);
      if (!mine) continue;
      if (mine->ended_with) ended.emplace_back(std::move(id), std::move(*mine->ended_with));
      else kept.push_back(std::move(id));
    }
  }

  auto tasks = sweep_orphaned_workspace_tasks(c, now_ms(), kept);
  if (!tasks) return fail("Failed to sweep orphaned workspace_tasks: " + tasks.error());
  if (*tasks > 0)
    log::info("vexa_lib::db",
              "Marked {} workspace_tasks as failed (orphaned 'running' state from previous app session)", *tasks);

  std::int64_t own_ended = 0;
  for (const auto& [id, error] : ended) {
    auto failed = fail_unfinished_run(c, id, error, now_ms());
    if (!failed) return fail("Failed to recover stale runs: " + failed.error());
    own_ended += *failed;
  }
  if (own_ended + static_cast<std::int64_t>(kept.size()) > 0)
    log::info("vexa_lib::assistant::repository",
              "Runs of this process in a database opened again: {} stored with how they ended, {} still under way",
              own_ended, kept.size());

  auto runs = recover_stale_runs(c, now_ms(), kept);
  if (!runs) return fail("Failed to recover stale runs: " + runs.error());
  auto calls = recover_stale_tool_calls(c, now_ms(), kept);
  if (!calls) return fail("Failed to recover stale tool calls: " + calls.error());
  if (*runs + *calls > 0)
    log::info("vexa_lib::assistant::repository",
              "Recovered {} stale runs and {} stale tool calls from previous session", *runs, *calls);

  // A compaction left running would otherwise show as running for ever.
  auto compactions = recover_stale_compactions(c, now_ms());
  if (!compactions) return fail("Failed to recover stale compactions: " + compactions.error());
  if (*compactions > 0)
    log::info("vexa_lib::assistant::repository", "Recovered {} stale compactions from previous session", *compactions);
  return {};
}

Result<WorkspaceDb> open_blocking(const std::filesystem::path& root, const std::filesystem::path& path,
                                  const OpenedHook& then, const RunsOfThisProcess& own) {
  // The pool's first connection, held for the migrations, the repair and `then`.
  Lease lease;
  auto pool = open_pool(root, path, lease);
  if (!pool) return fail(std::move(pool.error()));
  WorkspaceDb db(std::move(*pool));
  Connection& c = lease.conn();

  if (auto migrated = run_migrations(c, embedded_migrations()); !migrated)
    return fail("Workspace DB migration failed: " + migrated.error());
  if (auto repaired = repair_left_running(c, own); !repaired) return fail(std::move(repaired.error()));
  if (auto fk = c.exec("PRAGMA foreign_keys = ON"); !fk)
    return fail("Failed to enable workspace foreign keys: " + fk.error());
  if (then) {
    // What `then` reads then stays true until a later write, not only until this one's.
    lease.count_writes();
    // Its reads share one read transaction: one snapshot, and the locks taken and let go
    // once rather than for each statement.
    auto reading = Transaction::begin(c, TransactionKind::deferred);
    then(db, c);
    if (reading) (void)reading->commit();
  }
  return db;
}

}  // namespace

void set_workspace_idle_timeout(std::chrono::milliseconds period) { g_idle_timeout = period.count(); }

std::filesystem::path workspace_db_path(const std::filesystem::path& root) {
  return workspace_state_dir(root) / "data.sqlite";
}

Result<WorkspaceDb> open_workspace_db_blocking(const std::filesystem::path& root, const OpenedHook& then,
                                               const RunsOfThisProcess& own) {
  auto path = workspace_db_path(root);
  if (!path.has_parent_path()) return fail(ErrorKind::Other, "Could not determine workspace DB directory");
  return open_blocking(root, path, then, own);
}

rt::Task<Result<WorkspaceDb>> open_workspace_db(std::filesystem::path root) {
  // The steps run one after the other on a blocking thread, on one connection: a single
  // hand-over instead of one per step, which counts with thousands of workspaces.
  auto open = [root] { return open_workspace_db_blocking(root); };
  co_return co_await rt::blocking(std::move(open));
}

}  // namespace vexa::db
