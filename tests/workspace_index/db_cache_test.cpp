#include <gmock/gmock.h>

#include <fstream>

#include "db/backup.hpp"
#include "db/helpers.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "db/open.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/leftovers.hpp"
#include "workspace_index/registry.hpp"
#include "util/runtime.hpp"

namespace vexa {
namespace db_cache_test {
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
    auto cfg = config::new_workspace_config(id, "Title " + id, 1, "agent-" + id);
    EXPECT_FALSE(config::save_workspace_config(dir / id, cfg));
    std::unique_lock lock(registry->lock);
    upsert_workspace_entry(registry->registry, dir / id, cfg);
    return dir / id;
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
  EXPECT_EQ(other.error().text, "Workspace WS-A not found");
  EXPECT_EQ(cached(), 1u);
}

TEST_F(PoolCache, AFailedOpenCachesNothingAndIsTriedAgain) {
  auto root = add_workspace("ws-bad");
  std::filesystem::create_directories(root / ".vexa");
  std::ofstream(root / ".vexa" / "data.sqlite") << std::string(4096, 'x');
  for (int i = 0; i < 2; ++i) {
    auto r = get("ws-bad");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith("Failed to connect to workspace SQLite database: "));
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
  // Leave a task running and hold the write lock, so the open stalls in its repair until
  // every caller has arrived.
  auto blocker = Connection::open(workspace_db_path(root), {.create = false});
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(
      blocker->exec("INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
                    "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) "
                    "VALUES ('t', 'a', 'a', 't', 'do', 'running', 1, 1)"));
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

// A caller that gives up its wait for another caller's open (as the workspace list's
// readers give up together when one fails) gets no outcome, and the open goes on for the
// others.
TEST_F(PoolCache, AWaitGivenUpWhileAnotherCallersOpenIsPendingLeavesTheOpenToFinish) {
  auto root = add_workspace("ws-g");
  ASSERT_TRUE(run_sync(runtime, open_workspace_db(root)));
  // The open stalls in its repair, behind another writer, until released below.
  auto blocker = Connection::open(workspace_db_path(root), {.create = false});
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(
      blocker->exec("INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
                    "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) "
                    "VALUES ('t', 'a', 'a', 't', 'do', 'running', 1, 1)"));
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  auto lead = start(runtime, get_workspace_db(registry, "ws-g"));
  ASSERT_TRUE(vexa::testing::eventually([&] {
    std::shared_lock lock(registry->lock);
    return registry->registry.opening.size() == 1;
  }));
  std::optional<std::string> heard;
  auto waiter = [&]() -> rt::Task<bool> {
    auto got = co_await get_workspace_db(registry, "ws-g");
    heard = got ? std::string("a pool") : got.error().text;
    co_return true;
  };
  EXPECT_FALSE(run_sync(runtime, rt::with_timeout(waiter(), std::chrono::milliseconds(50))));
  EXPECT_EQ(heard, "The wait for workspace ws-g's database was cancelled");
  ASSERT_TRUE(blocker->exec("COMMIT"));
  auto opened = lead.get();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(cached(), 1u);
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
  EXPECT_EQ(get("ws-d").error().text, "Workspace ws-d not found");
  auto still = held->run_blocking([](Connection& c) { return c.exec("SELECT 1"); });
  EXPECT_TRUE(still);
}

// Writes to a database file deleted or renamed away never fail: a handle held across a
// change of the folder (as a run holds it) must refuse them, and the cache must open only
// what is the workspace's at its place, as the rule of load_workspace_at says.
TEST_F(PoolCache, AHandleWritesOnlyToTheFileAtItsPlaceAndTheCacheOpensOnlyTheWorkspace) {
  namespace fs = std::filesystem;
  using Fate = std::function<void(const fs::path& x, const fs::path& y, const fs::path& aside)>;
  auto copy_of = [](const fs::path& from, const fs::path& to) { fs::copy(from, to, fs::copy_options::recursive); };
  struct Case {
    const char* name;
    Fate fate;
    // What the cache then answers for X: its own file (a new pool, or the held one taken
    // back), or a refusal starting with this text.
    enum { Reopened, TakenBack, Refused } then;
    std::string refusal;  // with "{x}", "{y}" for the folders
  } cases[] = {
      {"deleted", [](auto& x, auto&, auto&) { fs::remove_all(x); }, Case::Refused, "Workspace folder not found: {x}"},
      {"restored from a copy",
       [&](auto& x, auto&, auto& aside) {
         copy_of(x, aside);
         fs::remove_all(x);
         fs::rename(aside, x);
       },
       Case::Reopened, ""},
      {"renamed away and back",
       [](auto& x, auto&, auto& aside) {
         fs::rename(x, aside);
         fs::rename(aside, x);
       },
       Case::TakenBack, ""},
      {"its database replaced by a copy",
       [](auto& x, auto&, auto& aside) {
         // With its WAL, as a backup keeps it; the shared memory is made again.
         fs::create_directories(aside);
         auto file = workspace_db_path(x).string();
         for (const char* suffix : {"", "-wal"})
           if (fs::exists(file + suffix)) fs::copy_file(file + suffix, aside / ("data.sqlite" + std::string(suffix)));
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file + suffix);
         for (const char* suffix : {"", "-wal"})
           if (fs::exists(aside / ("data.sqlite" + std::string(suffix))))
             fs::rename(aside / ("data.sqlite" + std::string(suffix)), file + suffix);
       },
       Case::Reopened, ""},
      {"replaced by another workspace's copy",
       [&](auto& x, auto& y, auto&) {
         fs::remove_all(x);
         copy_of(y, x);
       },
       Case::Refused, "Workspace folder {x} holds another workspace, ws-y (\"Title ws-y\"), not ws-x"},
      {"swapped with another",
       [](auto& x, auto& y, auto& aside) {
         fs::rename(x, aside);
         fs::rename(y, x);
         fs::rename(aside, y);
       },
       Case::Refused, "Workspace folder {x} holds another workspace, ws-y (\"Title ws-y\"), not ws-x"},
      {"a link to another workspace",
       [](auto& x, auto& y, auto&) {
         fs::remove_all(x);
         fs::create_directory_symlink(y, x);
       },
       Case::Refused, "Workspace folder {x} holds another workspace, ws-y (\"Title ws-y\"), not ws-x"},
      {"a link to a copy of itself",
       [&](auto& x, auto&, auto& aside) {
         copy_of(x, aside);
         fs::remove_all(x);
         fs::create_directory_symlink(aside, x);
       },
       Case::Reopened, ""},
      {"a file",
       [](auto& x, auto&, auto&) {
         fs::remove_all(x);
         std::ofstream(x) << "not a folder";
       },
       Case::Refused, "Workspace folder not found: {x}"},
  };
  auto mark = [](WorkspaceDb& db, const std::string& v) {
    return db.run_blocking([&](Connection& c) { return c.exec("INSERT INTO marks VALUES ('" + v + "')"); });
  };
  // The marks in the database file at `root`, read beside the app.
  auto marks_at = [](const fs::path& root) {
    std::vector<std::string> out;
    auto c = Connection::open(workspace_db_path(root), {.read_only = true, .create = false});
    if (!c) return out;
    auto rows = c->prepare("SELECT v FROM marks ORDER BY rowid");
    while (rows && *rows->step()) out.push_back(std::string(*rows->row().text(0)));
    return out;
  };
  using Marks = std::vector<std::string>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "case");
    fs::create_directories(dir / "case");
    const fs::path x = dir / "case" / "ws-x", y = dir / "case" / "ws-y", aside = dir / "case" / "aside";
    for (const auto& [id, root] : {std::pair{"ws-x", x}, std::pair{"ws-y", y}}) {
      auto cfg = config::new_workspace_config(id, std::string("Title ") + id, 1, std::string("agent-") + id);
      ASSERT_FALSE(config::save_workspace_config(root, cfg));
      std::unique_lock lock(registry->lock);
      remove_workspace_entry(registry->registry, id);
      upsert_workspace_entry(registry->registry, root, cfg);
    }
    auto held = get("ws-x");
    auto held_y = get("ws-y");
    ASSERT_TRUE(held && held_y);
    for (auto* db : {&*held, &*held_y})
      ASSERT_TRUE(db->run_blocking([](Connection& c) { return c.exec("CREATE TABLE marks(v TEXT)"); }));
    ASSERT_TRUE(mark(*held, "x-before"));
    ASSERT_TRUE(mark(*held_y, "y-before"));
    auto y_config = config::load_workspace_config(y);
    ASSERT_TRUE(y_config);

    c.fate(x, y, aside);
    auto late = mark(*held, "x-late");
    if (c.then == Case::TakenBack) {
      EXPECT_TRUE(late) << late.error();
    } else {
      ASSERT_FALSE(late) << "a write landed in a file no longer at its place";
      EXPECT_THAT(late.error().text, ::testing::StartsWith("database file "));
    }
    auto now = get("ws-x");
    auto text = [&](std::string t) {
      for (auto [key, value] : {std::pair{"{x}", x.string()}, std::pair{"{y}", y.string()}})
        if (auto at = t.find(key); at != std::string::npos) t.replace(at, std::string_view(key).size(), value);
      return t;
    };
    switch (c.then) {
      case Case::Refused: {
        ASSERT_FALSE(now);
        EXPECT_EQ(now.error().text, text(c.refusal));
        bool other = c.refusal.starts_with("Workspace folder {x} holds");
        EXPECT_EQ(misplaced_workspace(*registry, "ws-x").has_value(), other);
        // Nor is it written through its configuration.
        auto renamed = edit_registered_workspace(*registry, "ws-x", [](config::WorkspaceConfig& w) -> Status {
          w.title = "renamed";
          return {};
        });
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().text, text(c.refusal));
        EXPECT_TRUE(renamed.error().passed_over());
        break;
      }
      case Case::Reopened:
        ASSERT_TRUE(now) << now.error();
        EXPECT_FALSE(now->same_pool(*held));
        EXPECT_TRUE(mark(*now, "x-after"));
        EXPECT_EQ(marks_at(x), (Marks{"x-before", "x-after"}));
        EXPECT_FALSE(misplaced_workspace(*registry, "ws-x"));
        break;
      case Case::TakenBack:
        ASSERT_TRUE(now) << now.error();
        EXPECT_TRUE(now->same_pool(*held));
        EXPECT_EQ(marks_at(x), (Marks{"x-before", "x-late"}));
        break;
    }
    // The other workspace's file, wherever it is now, and its configuration are as they were.
    fs::path y_now = c.name == std::string("swapped with another") ? x : y;
    EXPECT_EQ(marks_at(y_now), (Marks{"y-before"}));
    auto y_after = config::load_workspace_config(y_now);
    ASSERT_TRUE(y_after);
    EXPECT_EQ(y_after->title, y_config->title);
    EXPECT_FALSE(fs::exists(x / ".vexa" / "data.sqlite-journal"));
    if (c.name == std::string("deleted")) EXPECT_FALSE(fs::exists(x)) << "made again";
    // The handle out of place still reads its own file, and nothing else.
    if (c.then != Case::TakenBack) {
      auto own = held->run_blocking([](Connection& conn) -> Result<std::string> {
        auto st = conn.prepare("SELECT group_concat(v) FROM marks");
        if (!st || !*st->step()) return fail(ErrorKind::Other, "no row");
        return std::string(*st->row().text(0));
      });
      ASSERT_TRUE(own) << own.error();
      EXPECT_EQ(*own, "x-before");
    }
  }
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
  EXPECT_THAT(again.error().text, StartsWith("Failed to back up workspace database: "));
}

// What the list shows of a workspace is read by the open, on the connection it opened: a
// list at start-up then needs no connection of its own. It holds until the database is
// written to, and only for the default agent it was read for.
class SummaryAtOpen : public PoolCache {};

TEST_F(SummaryAtOpen, TheOpenReadsItOnItsOwnConnectionAndAWriteMakesItStale) {
  int reads = 0;
  registry->read_summary = [&](Connection& c, std::string_view ws, std::string_view agent) -> Result<WorkspaceSummary> {
    ++reads;
    EXPECT_EQ(ws, "ws-a");
    EXPECT_EQ(agent, "agent-ws-a");
    auto st = c.prepare("SELECT COUNT(*) FROM workspace_tasks");
    if (!st || !*st->step()) return fail(ErrorKind::Other, "count failed");
    return WorkspaceSummary{.running_tasks = *st->row().int64(0)};
  };
  add_workspace("ws-a");
  auto db = get("ws-a");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(db->pool().stats().open, 1u);
  ASSERT_TRUE(kept_workspace_summary(*registry, "ws-a", *db, "agent-ws-a"));
  EXPECT_FALSE(kept_workspace_summary(*registry, "ws-a", *db, "another-agent"));

  ASSERT_TRUE(db->run_blocking([](Connection& c) -> Result<bool> {
    if (auto st = c.exec("INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
                         "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) "
                         "VALUES ('t', 'a', 'a', 't', 'do', 'running', 1, 1)");
        !st)
      return fail(st.error());
    return true;
  }));
  EXPECT_FALSE(kept_workspace_summary(*registry, "ws-a", *db, "agent-ws-a"));
}

}  // namespace
}  // namespace db_cache_test
}  // namespace vexa
