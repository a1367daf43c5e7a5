#include "db/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "db/migrate.hpp"
#include "db/repair.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/workspace_state.hpp"

namespace vexa::db {
namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Owner-only mode on an existing file or directory; a symlink is left alone.
void restrict_mode(const std::filesystem::path& p, mode_t mode, int extra_flags) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extra_flags);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
  ::close(fd);
}

Result<std::shared_ptr<Pool>> open_pool(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (auto made = create_dirs(root, 0777); !made)
    return fail("Failed to create workspace DB directory: " + made.error());
  auto dir = open_workspace_state_dir(root, {}, true, 0700);
  if (!dir) return fail("Failed to create workspace DB directory: " + dir.error());
  struct stat st {};
  if (::fstat(dir->get(), &st) == 0 && (st.st_mode & 07777) != 0700) (void)::fchmod(dir->get(), 0700);
  // Created here rather than by SQLite so it is never readable by others; SQLite gives
  // the -wal and -shm files the same mode.
  (void)path_guard::create_new_in(*dir, path.filename().native(), 0600);
  // SQLite opens these by name: none of them may lead out of the workspace.
  for (const char* suffix : {"", "-wal", "-shm"})
    if (auto real = confine_workspace_state_path(root, path.filename().string() + suffix); !real)
      return fail("Failed to connect to workspace SQLite database: " + real.error());
  auto pool = Pool::open(PoolOptions{.path = path});
  if (!pool) return fail("Failed to connect to workspace SQLite database: " + pool.error());
  for (const char* suffix : {"", "-wal", "-shm"}) restrict_mode(path.string() + suffix, 0600, 0);
  return pool;
}

}  // namespace

std::filesystem::path workspace_db_path(const std::filesystem::path& root) {
  return workspace_state_dir(root) / "data.sqlite";
}

rt::Task<Result<WorkspaceDb>> open_workspace_db(std::filesystem::path root) {
  auto path = workspace_db_path(root);
  if (!path.has_parent_path()) co_return fail("Could not determine workspace DB directory");

  // Named: a lambda with non-trivial captures must not be written inside a co_await (g++ 12).
  auto connect = [root, path] { return open_pool(root, path); };
  auto pool = co_await rt::blocking(std::move(connect));
  if (!pool) co_return fail(std::move(pool.error()));
  WorkspaceDb db(std::move(*pool));

  auto migrated = co_await db.run([](Connection& c) { return run_migrations(c, embedded_migrations()); });
  if (!migrated) co_return fail("Workspace DB migration failed: " + migrated.error());

  auto tasks = co_await db.run([](Connection& c) { return sweep_orphaned_workspace_tasks(c, now_ms()); });
  if (!tasks) co_return fail("Failed to sweep orphaned workspace_tasks: " + tasks.error());
  if (*tasks > 0)
    log::info("vexa_lib::db", "Marked {} workspace_tasks as failed (orphaned 'running' state from previous app session)",
              *tasks);

  auto runs = co_await db.run([](Connection& c) { return recover_stale_runs(c, now_ms()); });
  if (!runs) co_return fail("Failed to recover stale runs: " + runs.error());
  auto calls = co_await db.run([](Connection& c) { return recover_stale_tool_calls(c, now_ms()); });
  if (!calls) co_return fail("Failed to recover stale tool calls: " + calls.error());
  if (*runs + *calls > 0)
    log::info("vexa_lib::assistant::repository", "Recovered {} stale runs and {} stale tool calls from previous session",
              *runs, *calls);

  // A compaction left running would otherwise show as running for ever.
  auto compactions = co_await db.run([](Connection& c) { return recover_stale_compactions(c, now_ms()); });
  if (!compactions) co_return fail("Failed to recover stale compactions: " + compactions.error());
  if (*compactions > 0)
    log::info("vexa_lib::assistant::repository", "Recovered {} stale compactions from previous session", *compactions);

  auto fk = co_await db.run([](Connection& c) { return c.exec("PRAGMA foreign_keys = ON"); });
  if (!fk) co_return fail("Failed to enable workspace foreign keys: " + fk.error());
  co_return db;
}

}  // namespace vexa::db
