#include <gmock/gmock.h>

#include <fstream>

#include "db/backup.hpp"
#include "db/helpers.hpp"
#include "db/open.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {
namespace {

using namespace vexa::db;

using ::testing::StartsWith;
using vexa::testing::run_sync;
using vexa::testing::start;
using vexa::testing::TempDir;

class PoolCache : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 4};
  TempDir dir;
  std::shared_ptr<SharedWorkspaceRegistry> registry = std::make_shared<SharedWorkspaceRegistry>();

  // A registered workspace: its folder with its configuration file.
  std::filesystem::path add_workspace(const std::string& id) {
    WorkspaceEntry e;
    e.id = id;
    e.root = dir / id;
    std::filesystem::create_directories(e.root / ".vexa");
    std::ofstream(e.root / ".vexa" / "config.json") << "{}";
    std::unique_lock lock(registry->lock);
    registry->registry.entries[id] = e;
    return e.root;
  }
  Result<WorkspaceDb> get(const std::string& id) { return run_sync(runtime, get_workspace_db(registry, id)); }
  std::size_t cached() {
    std::shared_lock lock(registry->lock);
    return registry->registry.pools.size();
  }
};

TEST_F(PoolCache, ASecondUseGetsTheSamePoolAndIdsAreExact) {
  add_workspace("ws-a");
  auto first = get("ws-a");
  ASSERT_TRUE(first) << first.error();
  auto second = get("ws-a");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->same_pool(*second));
  EXPECT_EQ(cached(), 1u);

  auto other = get("WS-A");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Workspace WS-A not found");
  EXPECT_EQ(cached(), 1u);
}

TEST_F(PoolCache, AFailedOpenCachesNothingAndIsTriedAgain) {
  auto root = add_workspace("ws-bad");
  std::filesystem::create_directories(root / ".vexa");
  std::ofstream(root / ".vexa" / "data.sqlite") << std::string(4096, 'x');
  for (int i = 0; i < 2; ++i) {
    auto r = get("ws-bad");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to connect to workspace SQLite database: "));
  }
  EXPECT_EQ(cached(), 0u);
  std::filesystem::remove(root / ".vexa" / "data.sqlite");
  EXPECT_TRUE(get("ws-bad"));
}

// Opening repairs work that was left running, so a workspace must not be opened twice:
// first uses that arrive while an open is under way wait for it and share its pool.
TEST_F(PoolCache, ConcurrentFirstUsesOpenTheFileOnce) {
  auto root = add_workspace("ws-c");
  ASSERT_TRUE(run_sync(runtime, open_workspace_db(root)));  // the file exists, nothing cached
  // Hold the write lock so the open stalls in its repair until every caller has arrived.
  auto blocker = Connection::open(workspace_db_path(root), {.create = false});
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  std::vector<std::future<Result<WorkspaceDb>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(start(runtime, get_workspace_db(registry, "ws-c")));
  ASSERT_TRUE(vexa::testing::eventually([&] {
    std::shared_lock lock(registry->lock);
    return registry->registry.opening.size() == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(blocker->exec("COMMIT"));
  std::vector<WorkspaceDb> got;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    got.push_back(*r);
  }
  for (const auto& g : got) EXPECT_TRUE(g.same_pool(got.front()));
  EXPECT_EQ(cached(), 1u);
  std::shared_lock lock(registry->lock);
  EXPECT_TRUE(registry->registry.opening.empty());
  EXPECT_TRUE(registry->registry.pools.at("ws-c")->same_pool(got.front()));
}

TEST_F(PoolCache, ADroppedOrDeletedWorkspaceKeepsHandlesGivenOut) {
  add_workspace("ws-d");
  auto held = get("ws-d");
  ASSERT_TRUE(held);
  EXPECT_TRUE(drop_workspace_db(*registry, "ws-d"));
  EXPECT_FALSE(drop_workspace_db(*registry, "ws-d"));
  auto reopened = get("ws-d");
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->same_pool(*held));
  {
    std::unique_lock lock(registry->lock);
    remove_workspace_entry(registry->registry, "ws-d");
  }
  EXPECT_EQ(get("ws-d").error(), "Workspace ws-d not found");
  auto still = held->run_blocking([](Connection& c) { return c.exec("SELECT 1"); });
  EXPECT_TRUE(still);
}

// A workspace folder renamed away and back, or removed and restored, under the running app.
TEST_F(PoolCache, AWorkspaceGoneFromDiskIsLetGoOfAndOpensAgainWhenItIsBack) {
  auto root = add_workspace("ws-f");
  auto away = dir / "ws-f-moved";
  auto held = get("ws-f");
  ASSERT_TRUE(held);
  EXPECT_FALSE(run_sync(runtime, release_moved_workspace_db(registry, "ws-f", *held))) << "in place";
  EXPECT_EQ(cached(), 1u);

  std::filesystem::rename(root, away);
  EXPECT_TRUE(run_sync(runtime, release_moved_workspace_db(registry, "ws-f", *held)));
  EXPECT_EQ(cached(), 0u);
  // Never made again while it is gone: a folder in its place would keep it from coming back.
  for (int i = 0; i < 2; ++i) {
    auto gone = get("ws-f");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Workspace folder not found: " + root.string());
  }
  EXPECT_FALSE(std::filesystem::exists(root));

  // Back while a run still holds its pool: that pool is taken back, work and all.
  std::filesystem::rename(away, root);
  auto back = get("ws-f");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->same_pool(*held));

  // Its configuration gone; then removed and restored from a copy: a new file, opened afresh.
  std::filesystem::rename(root / ".vexa" / "config.json", dir / "config.json");
  EXPECT_FALSE(run_sync(runtime, release_moved_workspace_db(registry, "ws-f", *held))) << "the database is in place";
  ASSERT_TRUE(drop_workspace_db(*registry, "ws-f"));
  auto unconfigured = get("ws-f");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), "Workspace configuration not found: " + (root / ".vexa" / "config.json").string());
  std::filesystem::rename(dir / "config.json", root / ".vexa" / "config.json");
  auto second = get("ws-f");
  ASSERT_TRUE(second) << second.error();
  std::filesystem::copy(root, away, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(root);
  EXPECT_TRUE(run_sync(runtime, release_moved_workspace_db(registry, "ws-f", *second)));
  EXPECT_EQ(cached(), 0u);
  std::filesystem::rename(away, root);
  auto restored = get("ws-f");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(restored->same_pool(*second));
  EXPECT_TRUE(restored->run_blocking([](Connection& c) { return c.exec("SELECT COUNT(*) FROM assistant_sessions"); }));
}

TEST_F(PoolCache, BackupCopiesALiveDatabaseAndRefusesAnExistingFile) {
  auto root = add_workspace("ws-e");
  auto db = get("ws-e");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->run_blocking([](Connection& c) {
    return c.exec("INSERT INTO assistant_sessions VALUES ('s', '\"interactive\"', NULL, '{}', 1, 1)");
  }));
  auto copy = dir / "copy.sqlite";
  auto st = run_sync(runtime, backup_database(*db, copy));
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto c = Connection::open(copy, {.create = false});
  ASSERT_TRUE(c);
  auto rows = c->prepare("SELECT COUNT(*) FROM assistant_sessions");
  ASSERT_TRUE(rows && *rows->step());
  EXPECT_EQ(*rows->row().int64(0), 1);

  auto again = run_sync(runtime, backup_database(*db, copy));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), StartsWith("Failed to back up workspace database: "));
}

}  // namespace
}  // namespace vexa
