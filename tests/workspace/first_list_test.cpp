#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "assistant/repository/queue.hpp"
#include "assistant/repository/record_ids.hpp"
#include "assistant/repository/workspace_summary.hpp"
#include "config/templates.hpp"
#include "db/open.hpp"
#include "db/pool.hpp"
#include "json/codec.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"
#include "workspace/list.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {
namespace first_list_test {
namespace {
namespace fs = std::filesystem;

// Workspaces as an earlier start left them: a folder each with its configuration and an
// up-to-date database, copied from one made here (small pages keep thousands of copies small).
std::vector<std::string> make_workspaces(const fs::path& dir, int count) {
  const fs::path made = dir / "made";
  {
    auto db = db::open_workspace_db_blocking(made);
    if (!db) throw std::runtime_error(db.error().text);
    auto small = db->run_blocking([](db::Connection& c) {
      return c.exec("PRAGMA journal_mode = DELETE; PRAGMA page_size = 512; VACUUM; PRAGMA journal_mode = WAL");
    });
    if (!small) throw std::runtime_error(small.error().text);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(new_uuid());
    const fs::path state = dir / "workspaces" / ids.back() / ".vexa";
    fs::create_directories(state);
    fs::copy_file(db::workspace_db_path(made), state / "data.sqlite");
    std::ofstream(state / "config.json") << json::to_pretty(
        config::new_workspace_config(ids.back(), "Workspace " + std::to_string(i), 1000 + i, new_uuid()));
  }
  return ids;
}

// The databases' idle period never falls due here: only the bound on idle connections closes them.
struct LongIdlePeriod {
  LongIdlePeriod() { db::set_workspace_idle_timeout(std::chrono::hours(1)); }
  ~LongIdlePeriod() { db::set_workspace_idle_timeout(db::kWorkspaceIdleTimeout); }
};

// The first list opens every workspace's database, a few at a time on as many blocking
// threads; then every database is read again from as many threads of their own. The
// connections open at any step stay within the bound on idle ones plus one a thread, however
// the threads meet: an open's connection at the bound closes itself, and each thread that
// gives another back past the bound closes the one used least recently itself.
TEST(FirstList, OverFiveThousandWorkspacesFromManyThreadsTheOpenConnectionsStayWithinTheCap) {
  constexpr int kWorkspaces = 5'000;
  constexpr unsigned kThreads = 16;
  LongIdlePeriod idle;
  testing::TempDir dir;
  const auto ids = make_workspaces(dir.path(), kWorkspaces);
  ASSERT_EQ(db::open_connection_count(), 0u);

  config::AppConfig cfg;
  cfg.workspace_dirs = {(dir / "workspaces").string()};
  auto registry = std::make_shared<SharedWorkspaceRegistry>();
  registry->registry = scan_workspace_dirs(cfg);
  registry->read_summary = assistant::repository::load_workspace_summary;
  registry->read_record_ids = assistant::repository::list_record_ids;
  // Counted while a connection is held, and after each open.
  std::atomic<std::size_t> most{0}, counted{0};
  auto count = [&] {
    const std::size_t now = db::open_connection_count();
    std::size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++counted;
  };
  registry->read_queued_sessions = [&](db::Connection& c) {
    count();
    return assistant::repository::list_sessions_with_pending_messages(c);
  };
  registry->on_db_opened = [&](std::string, db::WorkspaceDb, std::optional<SharedWorkspaceRegistry::QueuedSessions>) {
    count();
  };

  rt::Runtime runtime{2, kThreads};
  auto list = testing::run_sync(runtime, workspace::list_workspaces(registry, {}));
  ASSERT_EQ(list.size(), ids.size());
  EXPECT_EQ(counted.load(), 2u * kWorkspaces);
  EXPECT_LE(most.load(), db::kIdleConnectionsKept + kThreads);
  EXPECT_LE(db::open_connection_count(), db::kIdleConnectionsKept);

  std::atomic<std::size_t> next{0};
  auto read_again = [&] {
    for (std::size_t i; (i = next++) < ids.size();) {
      std::shared_lock lock(registry->lock);
      auto db = *registry->registry.pools.at(ids[i]);
      lock.unlock();
      auto read = db.run_blocking([&](db::Connection& c) {
        count();
        return c.exec("SELECT COUNT(*) FROM assistant_sessions");
      });
      EXPECT_TRUE(read) << read.error();
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < kThreads; ++t) readers.emplace_back(read_again);
  for (auto& r : readers) r.join();
  EXPECT_EQ(counted.load(), 3u * kWorkspaces);
  EXPECT_LE(most.load(), db::kIdleConnectionsKept + kThreads);
  EXPECT_LE(db::idle_connection_count(), db::kIdleConnectionsKept);
  EXPECT_LE(db::open_connection_count(), db::kIdleConnectionsKept);
}

}  // namespace
}  // namespace first_list_test
}  // namespace vexa
