/*
 * Copies a live SQLite database into a new file through the online backup API. `backup_database`
 * runs `backup_connection` on a connection obtained from the source. A failure after the
 * destination is created removes it again.
 */
#include "db/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "db/connection.hpp"
#include "util/task.hpp"

namespace vexa::db {

Status backup_connection(Connection& src, const std::filesystem::path& dst) {
  constexpr std::string_view prefix = "Failed to back up workspace database: ";
  // O_EXCL makes creation fail if the name exists, and the mode is set before SQLite writes any
  // data.
  int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::Other, std::string(prefix) + std::strerror(errno) + ": " + dst.string());
  ::close(fd);
  auto fail_removing = [&](std::string text) -> Status {
    std::error_code ec;
    // SQLite may have left side files next to the copy, so they go too.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(dst.string() + suffix, ec);
    return fail(ErrorKind::Other, std::string(prefix) + text);
  };
  {
    auto out = Connection::open(dst, {.create = false});
    if (!out) return fail_removing(out.error().text);
    sqlite3_backup* b = sqlite3_backup_init(out->handle(), "main", src.handle(), "main");
    if (!b) return fail_removing(out->error_message());
    int rc;
    // A writer of the source may hold a lock for a moment; the step waits and tries again.
    for (int tries = 0;; ++tries) {
      // -1 copies all remaining pages in one step. Busy or locked results are retried after 10 ms,
      // up to 500 times, about 5 seconds of waiting.
      rc = sqlite3_backup_step(b, -1);
      if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || tries >= 500) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return fail_removing(sqlite3_errstr(rc));
  }
  return {};
}

rt::Task<Status> backup_database(WorkspaceDb src, std::filesystem::path dst) {
  co_return co_await src.run("Failed to back up workspace database: ",
                             [&](Connection& c) { return backup_connection(c, dst); });
}

}  // namespace vexa::db
