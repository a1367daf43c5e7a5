/*
 * Kills a process in the middle of writing to a workspace database and checks what the next open
 * makes of the file. write_until_killed runs the helper program and counts the lines it prints;
 * after enough of them it sends SIGKILL. The database is then opened again in this process, and
 * one blocking call gathers the counts and texts that the checks compare.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/helpers.hpp"
#include "db/open.hpp"

namespace vexa::db {
namespace crash_test {
namespace {

using vexa::testing::run_sync;
using vexa::testing::TempDir;

// Starts the crash helper on `root` and kills it with SIGKILL once it has committed
// `rounds` rounds and is busy with the next one.
void write_until_killed(const std::filesystem::path& root, int rounds) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto program = (vexa::testing::bin_dir() / "db_crasher").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its output into the pipe and becomes the helper. If that fails, _exit ends it
  // without running this process's exit handlers, the parent reads end of file and the round count
  // falls short.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(program.c_str(), program.c_str(), root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char buf[64];
  int ticks = 0;
  while (ticks < rounds && std::fgets(buf, sizeof buf, lines)) ++ticks;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Closing the read end after the kill keeps the helper from dying of SIGPIPE instead. The
  // assertions come last so that a short count still leaves the child reaped.
  std::fclose(lines);
  ASSERT_EQ(ticks, rounds) << "the helper stopped early";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(WorkspaceDbCrash, ReopenAfterSigkillRepairsRunsAndKeepsTheFileIntact) {
  TempDir dir;
  auto root = dir / "ws";
  write_until_killed(root, 30);

  rt::Runtime runtime(2, 4);
  auto db = run_sync(runtime, open_workspace_db(root));
  ASSERT_TRUE(db) << db.error();

  struct Seen {
    std::string integrity;
    std::int64_t runs = 0, active = 0, repaired = 0, messages = 0;
    std::vector<std::string> contents;
  };
  auto seen = db->run_blocking([](Connection& c) -> Result<Seen> {
    Seen s;
    auto one = [&](std::string_view sql) -> Result<std::int64_t> {
      auto st = c.prepare(sql);
      if (!st) return fail(st.error());
      if (auto row = st->step(); !row || !*row) return fail(ErrorKind::Other, "no row");
      return st->row().int64(0);
    };
    auto ic = c.prepare("PRAGMA integrity_check");
    if (!ic || !*ic->step()) return fail(ErrorKind::Other, "integrity_check failed");
    s.integrity = *ic->row().text(0);
    s.runs = *one("SELECT COUNT(*) FROM assistant_runs");
    // Statuses are stored as JSON strings, so the quotes are part of the compared value.
    s.active =
        *one(R"(SELECT COUNT(*) FROM assistant_runs WHERE status IN ('"queued"', '"running"', '"waiting_for_tool"'))");
    s.repaired = *one(R"(SELECT COUNT(*) FROM assistant_runs
                         WHERE status = '"failed"' AND error = 'App restarted while running' AND completed_at IS NOT NULL)");
    s.messages = *one("SELECT COUNT(*) FROM assistant_messages");
    auto st = c.prepare("SELECT content_json FROM assistant_messages");
    if (!st) return fail(st.error());
    while (*st->step()) s.contents.push_back(*st->row().text(0));
    return s;
  });
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->integrity, "ok");
  // The helper may commit more rounds before the signal lands, so 30 is a lower bound.
  EXPECT_GE(seen->runs, 30);
  EXPECT_EQ(seen->active, 0);
  // All runs, not just the last one, must carry the restart error and a completion time.
  EXPECT_EQ(seen->repaired, seen->runs);
  EXPECT_GE(seen->messages, 30);
  // Partial replies stay as last saved: whole JSON, never torn.
  for (const auto& text : seen->contents) EXPECT_TRUE(nlohmann::json::accept(text)) << text;
}

}  // namespace
}  // namespace crash_test
}  // namespace vexa::db
