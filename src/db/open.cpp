#include "db/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "db/migrate.hpp"
#include "db/repair.hpp"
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

Result<std::shared_ptr<Pool>> open_pool(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (auto made = create_dirs(root, 0777); !made)
    return fail("Failed to create workspace DB directory: " + made.error());
  auto dir = open_workspace_state_dir(root, {}, true, 0700);
  if (!dir) return fail("Failed to create workspace DB directory: " + dir.error());
  struct stat st{};
  if (::fstat(dir->get(), &st) == 0 && (st.st_mode & 07777) != 0700) (void)::fchmod(dir->get(), 0700);
  // Created here rather than by SQLite so it is never readable by others; SQLite gives
  // the -wal and -shm files the same mode.
  (void)path_guard::create_new_in(*dir, path.filename().native(), 0600);
  // SQLite opens these by name: none of them may lead out of the workspace.
  for (const char* suffix : {"", "-wal", "-shm"})
    if (auto real = confine_workspace_state_path(root, path.filename().string() + suffix); !real)
      return fail("Failed to connect to workspace SQLite database: " + real.error());
  auto pool = Pool::open(PoolOptions{.path = path,
                                     .idle_timeout = std::chrono::milliseconds(g_idle_timeout.load()),
                                     .create_file = false,
                                     .folder = root});
  if (!pool) return fail("Failed to connect to workspace SQLite database: " + pool.error());
  for (const char* suffix : {"", "-wal", "-shm"})
    restrict_file_mode(dir->get(), path.filename().string() + suffix, 0600);
  return pool;
}

Result<WorkspaceDb> open_blocking(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto pool = open_pool(root, path);
  if (!pool) return fail(std::move(pool.error()));
  WorkspaceDb db(std::move(*pool));
  // The pool's first connection, held for the migrations and the repair.
  auto lease = db.pool().acquire_blocking();
  if (!lease) return fail("Failed to connect to workspace SQLite database: " + lease.error());
  Connection& c = lease->conn();

  if (auto migrated = run_migrations(c, embedded_migrations()); !migrated)
    return fail("Workspace DB migration failed: " + migrated.error());

  auto tasks = sweep_orphaned_workspace_tasks(c, now_ms());
  if (!tasks) return fail("Failed to sweep orphaned workspace_tasks: " + tasks.error());
  if (*tasks > 0)
    log::info("vexa_lib::db",
              "Marked {} workspace_tasks as failed (orphaned 'running' state from previous app session)", *tasks);

  auto runs = recover_stale_runs(c, now_ms());
  if (!runs) return fail("Failed to recover stale runs: " + runs.error());
  auto calls = recover_stale_tool_calls(c, now_ms());
  if (!calls) return fail("Failed to recover stale tool calls: " + calls.error());
  if (*runs + *calls > 0)
    log::info("vexa_lib::assistant::repository",
              "Recovered {} stale runs and {} stale tool calls from previous session", *runs, *calls);

  // A compaction left running would otherwise show as running for ever.
  auto compactions = recover_stale_compactions(c, now_ms());
  if (!compactions) return fail("Failed to recover stale compactions: " + compactions.error());
  if (*compactions > 0)
    log::info("vexa_lib::assistant::repository", "Recovered {} stale compactions from previous session", *compactions);

  if (auto fk = c.exec("PRAGMA foreign_keys = ON"); !fk)
    return fail("Failed to enable workspace foreign keys: " + fk.error());
  return db;
}

}  // namespace

void set_workspace_idle_timeout(std::chrono::milliseconds period) { g_idle_timeout = period.count(); }

std::filesystem::path workspace_db_path(const std::filesystem::path& root) {
  return workspace_state_dir(root) / "data.sqlite";
}

rt::Task<Result<WorkspaceDb>> open_workspace_db(std::filesystem::path root) {
  auto path = workspace_db_path(root);
  if (!path.has_parent_path()) co_return fail("Could not determine workspace DB directory");
  // The steps run one after the other on a blocking thread, on one connection: a single
  // hand-over instead of one per step, which counts with thousands of workspaces.
  auto open = [root, path] { return open_blocking(root, path); };
  co_return co_await rt::blocking(std::move(open));
}

}  // namespace vexa::db
