// The workspace database of a running vexa beside other processes that open it: the sqlite3
// shell reading it (agents are told they may read other workspaces' databases read-only)
// and querying it read-write. vexa must keep SQLite's locks on its files through every kind
// of start, or such a process checkpoints and deletes the write-ahead log, or rebuilds the
// shared memory, under it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "support/conversation.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace outside_sqlite_test {
namespace {
using nlohmann::json;
using testing::ModelServer;
using testing::TempDir;
using testing::VexaProcess;
using testing::wait_until;

std::filesystem::path database_of(const std::filesystem::path& home, const std::string& workspace_id) {
  return home / "user" / ".vexa" / "workspaces" / workspace_id / ".vexa" / "data.sqlite";
}

// Whether `pid` holds a POSIX lock starting at byte `start` of `file` (/proc/locks names
// files by device and inode: "1: POSIX  ADVISORY  READ 123 08:01:4567 128 128").
bool holds_lock(pid_t pid, const std::filesystem::path& file, long start) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string n, kind, mode, access, holder, device, from;
    in >> n >> kind;
    if (kind == "->") in >> kind;  // a waiter
    in >> mode >> access >> holder >> device >> from;
    if (kind != "POSIX" || holder != std::to_string(pid)) continue;
    if (device.substr(device.rfind(':') + 1) == std::to_string(st.st_ino) && from == std::to_string(start)) return true;
  }
  return false;
}

// The read lock every connection in WAL mode keeps on the shared memory while it is open.
bool holds_wal_locks(const VexaProcess& vexa, const std::filesystem::path& db) {
  return wait_until([&] { return holds_lock(vexa.pid(), db.string() + "-shm", 128); });
}

TEST(OutsideSqlite, VexaHoldsItsDatabaseLocksAfterEveryKindOfStart) {
  TempDir dir;
  auto home = dir / "home";
  std::filesystem::path db;
  {
    auto first = VexaProcess::start(home);
    ASSERT_TRUE(first) << first.error();
    auto id = testing::call_ok(**first, "workspace_create", json::object());
    ASSERT_TRUE(id) << id.error();
    db = database_of(home, id->get<std::string>());
    EXPECT_TRUE(holds_wal_locks(**first, db)) << "first start";
    ASSERT_TRUE((*first)->stop().success());
  }
  {
    auto again = VexaProcess::start(home);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(holds_wal_locks(**again, db)) << "start after a clean stop";
    (*again)->kill();
  }
  auto after_kill = VexaProcess::start(home);
  ASSERT_TRUE(after_kill) << after_kill.error();
  EXPECT_TRUE(holds_wal_locks(**after_kill, db)) << "start after SIGKILL";
}

// The sqlite3 shell in a loop: a read-only reader, then a read-write query, over and over.
platform::Process outside_queries(const std::filesystem::path& db) {
  platform::Command c;
  c.argv = {"/bin/bash", "-c",
            "while :; do sqlite3 \"file:$0?mode=ro\" 'select count(*) from assistant_messages' >/dev/null 2>&1;"
            " sqlite3 \"$0\" 'select count(*) from assistant_runs' >/dev/null 2>&1; done",
            db.string()};
  c.stdout_mode = platform::Stdio::null;
  c.stderr_mode = platform::Stdio::null;
  auto p = platform::spawn(c);
  EXPECT_TRUE(p) << (p ? "" : p.error().text);
  return p ? std::move(*p) : platform::Process();
}

TEST(OutsideSqlite, ReadersBesideAStreamingConversationCrashNothingAndLoseNoMessage) {
  auto server = ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  TempDir dir;
  auto home = dir / "home";
  testing::Conversation talk;
  {
    auto first = VexaProcess::start(home);
    ASSERT_TRUE(first) << first.error();
    auto c = testing::start_conversation(**first, *server);
    ASSERT_TRUE(c) << c.error();
    talk = *c;
    ASSERT_TRUE((*first)->stop().success());
  }
  // A restart: the start on which the locks used to go missing.
  auto vexa = VexaProcess::start(home);
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  auto db = database_of(home, talk.workspace_id);
  ASSERT_TRUE(holds_wal_locks(v, db));

  auto shell = outside_queries(db);
  constexpr int kTurns = 8;
  for (int i = 0; i < kTurns; ++i) {
    json reply = json::array();
    for (int part = 0; part < 12; ++part) reply.push_back({{"text", "part " + std::to_string(part) + " "}});
    ASSERT_TRUE(server->script({{"route", "chat"}, {"openai", reply}, {"chunk_delay_ms", 5}}));
    auto run = testing::send_and_wait(v, talk, "message " + std::to_string(i));
    ASSERT_TRUE(run) << run.error() << "\n" << v.log();
    EXPECT_EQ((*run)["status"], "completed") << run->dump();
    ASSERT_TRUE(v.running()) << "vexa ended beside the outside readers:\n" << v.log();
  }
  v.kill();
  shell.signal_group(SIGKILL);
  (void)shell.wait_blocking();

  auto after = VexaProcess::start(home);
  ASSERT_TRUE(after) << after.error();
  auto page = testing::call_ok(**after, "assistant_load_session_messages_page",
                               {{"request", {{"sessionId", talk.session_id}}}});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ((*page)["messages"].size(), 2u * kTurns) << page->dump();
  EXPECT_EQ((*page)["messages"].back()["content"][0]["text"],
            "part 0 part 1 part 2 part 3 part 4 part 5 part 6 part 7 "
            "part 8 part 9 part 10 part 11 ");
  auto runs = testing::call_ok(**after, "assistant_list_runs", {{"sessionId", talk.session_id}});
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), static_cast<std::size_t>(kTurns));
  for (const auto& r : *runs) EXPECT_EQ(r["status"], "completed") << r.dump();
}

}  // namespace
}  // namespace outside_sqlite_test
}  // namespace vexa
