#include "db/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "db/migrate.hpp"
#include "db/repair.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace vexa::db {
namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Owner-only mode on an existing directory; a symlink is left alone.
void restrict_dir_mode(const std::filesystem::path& p, mode_t mode) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
  ::close(fd);
}

// Owner-only mode on an existing regular file, by path: the database files must never be
// opened and closed beside SQLite, since closing any descriptor of a file drops every POSIX
// lock this process holds on it (SQLite's included), and another process could then
// checkpoint and delete the write-ahead log or rebuild the shared memory under us.
void restrict_file_mode(const std::filesystem::path& p, mode_t mode) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) == mode) return;
  (void)::chmod(p.c_str(), mode);
}

// Creates the database file 0600 when missing, rather than leaving it to SQLite, so it is
// never readable by others (SQLite gives the -wal and -shm files the same mode). The file
// is made under a name of its own and closed before it is linked into place: closing a
// descriptor of the database itself could drop the locks of a connection that opened it.
void create_private_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return;
  auto fresh = path;
  fresh += fmt::format(".{}.new", new_uuid());
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  (void)::link(fresh.c_str(), path.c_str());  // an existing file stays as it is
  ::unlink(fresh.c_str());
}

Result<std::shared_ptr<Pool>> open_pool(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create workspace DB directory: " + ec.message());
  restrict_dir_mode(dir, 0700);
  create_private_file(path);
  auto pool = Pool::open(PoolOptions{.path = path});
  if (!pool) return fail("Failed to connect to workspace SQLite database: " + pool.error());
  for (const char* suffix : {"", "-wal", "-shm"}) restrict_file_mode(path.string() + suffix, 0600);
  return pool;
}

}  // namespace

std::filesystem::path workspace_db_path(const std::filesystem::path& root) { return root / ".vexa" / "data.sqlite"; }

rt::Task<Result<WorkspaceDb>> open_workspace_db(std::filesystem::path root) {
  auto path = workspace_db_path(root);
  if (!path.has_parent_path()) co_return fail("Could not determine workspace DB directory");

  // Named: a lambda with non-trivial captures must not be written inside a co_await (g++ 12).
  auto connect = [path] { return open_pool(path); };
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
