#include <gtest/gtest.h>

#include <sqlite3.h>

#include <latch>
#include <mutex>
#include <set>

#include "db/helpers.hpp"
#include "db/workspace_db.hpp"

namespace vexa::db {
namespace pool_test {
namespace {

using namespace std::chrono_literals;
using vexa::testing::eventually;
using vexa::testing::run_sync;
using vexa::testing::start;
using vexa::testing::TempDir;

WorkspaceDb make_db(const TempDir& dir, PoolOptions options = {}) {
  options.path = dir / "pool.sqlite";
  auto pool = Pool::open(options);
  EXPECT_TRUE(pool) << pool.error();
  return WorkspaceDb(std::move(*pool));
}

Status nothing(Connection&) { return {}; }

// A job that holds its connection until released.
struct Holder {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(WorkspaceDbPool, EveryPooledConnectionHasWalForeignKeysAndBusyTimeout) {
  TempDir dir;
  rt::Runtime runtime(2, 8);
  auto db = make_db(dir);
  std::latch all_held(5);
  struct Settings {
    std::string journal_mode;
    std::int64_t foreign_keys = 0, synchronous = 0, busy_timeout = 0;
    sqlite3* handle = nullptr;
  };
  auto read = [&](Connection& c) -> Result<Settings> {
    all_held.arrive_and_wait();  // five connections at once
    Settings s;
    s.handle = c.handle();
    for (auto [pragma, out] : {std::pair{"foreign_keys", &s.foreign_keys}, std::pair{"synchronous", &s.synchronous},
                               std::pair{"busy_timeout", &s.busy_timeout}}) {
      auto st = c.prepare(std::string("PRAGMA ") + pragma);
      if (!st || !*st->step()) return fail(ErrorKind::Other, "pragma failed");
      *out = *st->row().int64(0);
    }
    auto st = c.prepare("PRAGMA journal_mode");
    if (!st || !*st->step()) return fail(ErrorKind::Other, "pragma failed");
    s.journal_mode = *st->row().text(0);
    return s;
  };
  std::vector<std::future<Result<Settings>>> results;
  for (int i = 0; i < 5; ++i) results.push_back(start(runtime, db.run(read)));
  std::set<sqlite3*> handles;
  for (auto& f : results) {
    auto s = f.get();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->journal_mode, "wal");
    EXPECT_EQ(s->foreign_keys, 1);
    EXPECT_EQ(s->synchronous, 1);  // NORMAL
    EXPECT_EQ(s->busy_timeout, 5000);
    handles.insert(s->handle);
  }
  EXPECT_EQ(handles.size(), 5u);
  EXPECT_EQ(db.pool().stats().open, 5u);
}

TEST(WorkspaceDbPool, SixthStatementWaitsInArrivalOrderWithoutBlockingTheIoThread) {
  TempDir dir;
  rt::Runtime runtime(1, 8);  // one I/O thread: a blocking wait would stall everything
  auto db = make_db(dir);
  Holder holders[5];
  std::latch entered(5);
  std::vector<std::future<Status>> held;
  for (auto& h : holders)
    held.push_back(start(runtime, db.run([&](Connection&) -> Status {
      entered.count_down();
      h.released.wait();
      return {};
    })));
  entered.wait();

  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<Status>> waiting;
  for (int i = 1; i <= 3; ++i) {
    waiting.push_back(start(runtime, db.run([&, i](Connection&) -> Status {
      std::lock_guard l(m);
      order.push_back(i);
      return {};
    })));
    ASSERT_TRUE(eventually([&] { return db.pool().stats().waiting == static_cast<std::size_t>(i); }));
  }
  // The I/O thread still serves other work while three statements wait.
  auto other = start(runtime, []() -> rt::Task<int> { co_return 7; }());
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);

  // One connection comes free; it passes from waiter to waiter in the order they came.
  holders[0].release.set_value();
  for (auto& f : waiting) EXPECT_TRUE(f.get());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (int i = 1; i < 5; ++i) holders[i].release.set_value();
  for (auto& f : held) EXPECT_TRUE(f.get());
  EXPECT_EQ(db.pool().stats().waiting, 0u);
}

TEST(WorkspaceDbPool, WaitingPastTheAcquireTimeoutFailsWithItsTextAndLeavesTheQueue) {
  TempDir dir;
  rt::Runtime runtime(2, 4);
  auto db = make_db(dir, {.max_connections = 1, .acquire_timeout = 100ms});
  Holder holder;
  auto held = start(runtime, db.run([&](Connection&) -> Status {
    holder.released.wait();
    return {};
  }));
  ASSERT_TRUE(eventually([&] { return db.pool().stats().idle == 0; }));

  auto late = run_sync(runtime, db.run("Failed to load assistant session: ", nothing));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "Failed to load assistant session: pool timed out while waiting for an open connection");
  auto blocking = db.run_blocking(nothing);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().text, kAcquireTimeoutText);

  // A waiter whose caller gives up leaves the queue too.
  CancellationToken token;
  auto given_up = start(runtime, rt::race(db.run(nothing), token));
  ASSERT_TRUE(eventually([&] { return db.pool().stats().waiting == 1; }));
  token.cancel();
  EXPECT_EQ(given_up.get(), std::nullopt);
  EXPECT_EQ(db.pool().stats().waiting, 0u);

  holder.release.set_value();
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(run_sync(runtime, db.run(nothing)));
  EXPECT_EQ(db.pool().stats().open, 1u);
}

TEST(WorkspaceDbPool, ConnectionsPastTheirLifetimeOrIdleTimeoutAreReplaced) {
  TempDir dir;
  // A temporary table lives only as long as its connection.
  auto mark = [](Connection& c) { return c.exec("CREATE TEMP TABLE IF NOT EXISTS mark (x)"); };
  auto marked = [](Connection& c) -> Result<std::int64_t> {
    auto st = c.prepare("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'mark'");
    if (!st || !*st->step()) return fail(ErrorKind::Other, "query failed");
    return st->row().int64(0);
  };
  {
    auto db = make_db(dir);
    ASSERT_TRUE(db.run_blocking(mark));
    EXPECT_EQ(*db.run_blocking(marked), 1);  // reused
  }
  {
    auto db = make_db(dir, {.max_lifetime = 0ms});
    ASSERT_TRUE(db.run_blocking(mark));
    EXPECT_EQ(*db.run_blocking(marked), 0);  // closed instead of reused
  }
  {
    auto db = make_db(dir, {.idle_timeout = 20ms});
    ASSERT_TRUE(db.run_blocking(mark));
    EXPECT_TRUE(eventually([&] { return db.pool().stats().open == 0; }));
    EXPECT_EQ(*db.run_blocking(marked), 0);  // the handle reconnects
  }
}

TEST(WorkspaceDbPool, AConnectionComesBackWithoutTheTransactionItsUserLeftOpen) {
  TempDir dir;
  auto db = make_db(dir, {.max_connections = 1});
  ASSERT_TRUE(db.run_blocking([](Connection& c) { return c.exec("CREATE TABLE t (x)"); }));
  ASSERT_TRUE(db.run_blocking([](Connection& c) { return c.exec("BEGIN; INSERT INTO t VALUES (1)"); }));
  auto rows = db.run_blocking([](Connection& c) -> Result<std::int64_t> {
    if (c.in_transaction()) return fail(ErrorKind::Other, "still in a transaction");
    auto st = c.prepare("SELECT COUNT(*) FROM t");
    if (!st || !*st->step()) return fail(ErrorKind::Other, "query failed");
    return st->row().int64(0);
  });
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, 0);
}

}  // namespace
}  // namespace pool_test
}  // namespace vexa::db

namespace vexa::db {
namespace pool_test {
namespace {

// Past the process-wide connection limit, a new connection closes the idle connections of
// the pools used least recently; a closed pool reopens on its next statement.
TEST(WorkspaceDbPool, PastTheConnectionLimitTheLeastRecentlyUsedIdlePoolsClose) {
  vexa::testing::TempDir dir;
  auto open = [&](const char* name) {
    auto pool = Pool::open(PoolOptions{.path = dir / name});
    EXPECT_TRUE(pool) << pool.error();
    return std::move(*pool);
  };
  const std::size_t base = open_connection_count();
  struct Unlimit {
    ~Unlimit() { set_connection_limit(0); }
  } unlimit;
  set_connection_limit(base + 2);
  auto a = open("a.sqlite");
  auto b = open("b.sqlite");
  ASSERT_EQ(open_connection_count(), base + 2);
  ASSERT_TRUE(a->acquire_blocking());  // a is now more recent than b
  auto c = open("c.sqlite");
  EXPECT_EQ(a->stats().open, 1u);
  EXPECT_EQ(b->stats().open, 0u);
  EXPECT_EQ(c->stats().open, 1u);
  EXPECT_EQ(open_connection_count(), base + 2);

  auto again = b->acquire_blocking();  // b reopens; a is the least recent now
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->conn().exec("SELECT 1"));
  EXPECT_EQ(a->stats().open, 0u);
  EXPECT_EQ(c->stats().open, 1u);
}

// Past the bound on idle connections across every pool, giving one back closes the one used
// least recently, whichever pool holds it: pools read one after the other keep a few open. At
// the bound, the connection an open used closes itself instead, and the others stay.
TEST(WorkspaceDbPool, PastTheIdleBoundTheLeastRecentlyUsedIdleConnectionCloses) {
  vexa::testing::TempDir dir;
  const std::size_t base = idle_connection_count();
  struct Unbound {
    ~Unbound() { set_idle_connection_bound(0); }
  } unbound;
  set_idle_connection_bound(base + 2);
  std::vector<std::shared_ptr<Pool>> pools;
  for (const char* name : {"a.sqlite", "b.sqlite"}) {
    auto pool = Pool::open(PoolOptions{.path = dir / name});
    ASSERT_TRUE(pool) << pool.error();
    pools.push_back(std::move(*pool));
  }
  ASSERT_TRUE(pools[0]->acquire_blocking());  // a is now more recent than b
  auto c = Pool::open(PoolOptions{.path = dir / "c.sqlite"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(pools[0]->stats().open, 1u);
  EXPECT_EQ(pools[1]->stats().open, 1u);
  EXPECT_EQ((*c)->stats().open, 0u);  // its open's connection, at the bound
  EXPECT_EQ(idle_connection_count(), base + 2);

  auto again = (*c)->acquire_blocking();  // c used again: b, the least recent, goes
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->conn().exec("SELECT 1"));
  again = Lease();
  EXPECT_EQ(pools[0]->stats().open, 1u);
  EXPECT_EQ(pools[1]->stats().open, 0u);
  EXPECT_EQ((*c)->stats().open, 1u);
  EXPECT_EQ(idle_connection_count(), base + 2);

  // A pool whose connections are all in use has none to give up.
  auto held = pools[0]->acquire_blocking();
  ASSERT_TRUE(held);
  again = pools[1]->acquire_blocking();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->conn().exec("SELECT 1"));
  again = Lease();
  EXPECT_EQ(pools[0]->stats().open, 1u);
  EXPECT_EQ((*c)->stats().open, 1u);
  EXPECT_EQ(pools[1]->stats().open, 1u);
  held = Lease();  // back idle: a is over the bound now, c the least recent
  EXPECT_EQ((*c)->stats().open, 0u);
  EXPECT_EQ(pools[0]->stats().open, 1u);
  EXPECT_EQ(pools[1]->stats().open, 1u);
}

}  // namespace
}  // namespace pool_test
}  // namespace vexa::db

#include <unistd.h>

#include <thread>

#include "db/open.hpp"
#include "db/transaction.hpp"

namespace vexa::db {
namespace pool_test {
namespace {

// Descriptors of this process open on `path` or its -wal and -shm files.
std::size_t descriptors_on(const std::filesystem::path& path) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(it->path(), rec).string();
    if (!rec && target.starts_with(path.string())) ++n;
  }
  return n;
}

// Workspace databases get an idle period that never falls due on its own here; the test
// stands in for the clock.
class IdleClose : public ::testing::Test {
 protected:
  void SetUp() override { set_workspace_idle_timeout(std::chrono::hours(1)); }
  void TearDown() override { set_workspace_idle_timeout(kWorkspaceIdleTimeout); }
  static Clock::time_point past_idle() { return Clock::now() + std::chrono::hours(2); }

  rt::Runtime runtime{2, 4};
  TempDir dir;
};

TEST_F(IdleClose, AnIdleConnectionClosesWithItsFilesAndReopensWithTheData) {
  auto opened = run_sync(runtime, open_workspace_db(dir / "ws"));
  ASSERT_TRUE(opened) << opened.error();
  WorkspaceDb db = std::move(*opened);
  auto path = workspace_db_path(dir / "ws");
  ASSERT_TRUE(
      db.run_blocking([](Connection& c) { return c.exec("CREATE TABLE notes (x); INSERT INTO notes VALUES (42)"); }));
  EXPECT_EQ(db.pool().stats().open, 1u);
  EXPECT_GT(descriptors_on(path), 0u);

  EXPECT_EQ(reap_idle_connections(Clock::now()), 0u);  // not idle long enough yet
  EXPECT_GE(reap_idle_connections(past_idle()), 1u);
  EXPECT_EQ(db.pool().stats().open, 0u);
  EXPECT_EQ(descriptors_on(path), 0u);  // the database, its WAL and shared memory

  auto x = run_sync(runtime, db.run([](Connection& c) -> Result<std::int64_t> {
    auto st = c.prepare("SELECT x FROM notes");
    if (!st || !*st->step()) return fail(ErrorKind::Other, "query failed");
    return st->row().int64(0);
  }));
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(*x, 42);
  EXPECT_EQ(db.pool().stats().open, 1u);
}

// Whatever its user is doing with it, a leased connection is not idle: neither the idle
// sweep nor the connection limit closes it.
TEST_F(IdleClose, AConnectionInUseIsNeverClosedUnderItsUser) {
  auto opened = run_sync(runtime, open_workspace_db(dir / "ws"));
  ASSERT_TRUE(opened) << opened.error();
  WorkspaceDb db = std::move(*opened);
  ASSERT_TRUE(db.run_blocking([](Connection& c) {
    return c.exec(
        "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO t SELECT i FROM n");
  }));
  struct Unlimit {
    ~Unlimit() { set_connection_limit(0); }
  } unlimit;
  auto sweep = [&] {
    reap_idle_connections(past_idle());
    db.pool().close_idle();
    set_connection_limit(1);  // any new connection now makes room first
    auto other = Pool::open(PoolOptions{.path = dir / "other.sqlite"});
    EXPECT_TRUE(other) << other.error();
    set_connection_limit(0);
  };
  auto used = db.run_blocking([&](Connection& c) -> Result<std::int64_t> {
    // An open write transaction and a statement halfway through its rows.
    auto tx = Transaction::begin(c);
    if (!tx) return fail(tx.error());
    if (auto st = c.exec("INSERT INTO t VALUES (1000)"); !st) return fail(st.error());
    auto read = c.prepare("SELECT x FROM t ORDER BY x");
    if (!read) return fail(read.error());
    std::int64_t sum = 0;
    for (int i = 0; i < 50; ++i) {
      if (!*read->step()) return fail(ErrorKind::Other, "rows ended early");
      sum += *read->row().int64(0);
    }
    std::thread(sweep).join();
    while (*read->step()) sum += *read->row().int64(0);
    if (auto st = tx->commit(); !st) return fail(st.error());
    return sum;
  });
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, 5050 + 1000);
  auto count = db.run_blocking([](Connection& c) -> Result<std::int64_t> {
    auto st = c.prepare("SELECT COUNT(*) FROM t");
    if (!st || !*st->step()) return fail(ErrorKind::Other, "query failed");
    return st->row().int64(0);
  });
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 101);
}

// A workspace folder removed and restored from a copy while the app has its database open:
// the connections on the removed file refuse to write, and closing them must not take the
// WAL and shared memory now at the path (the copy's) with them, as SQLite's last close on
// a file does by name.
TEST_F(IdleClose, ConnectionsOnAFileOutOfPlaceRefuseAndCloseWithoutTouchingTheFilesNowThere) {
  namespace fs = std::filesystem;
  const fs::path ws = dir / "ws", copy = dir / "copy";
  auto opened = run_sync(runtime, open_workspace_db(ws));
  ASSERT_TRUE(opened) << opened.error();
  auto count = [](Connection& c) -> Result<std::int64_t> {
    auto st = c.prepare("SELECT COUNT(*) FROM notes");
    if (!st) return fail(st.error());
    if (auto more = st->step(); !more || !*more) return fail(ErrorKind::Other, "no row");
    return st->row().int64(0);
  };
  // Rows kept in the WAL, as between checkpoints.
  auto add = [](WorkspaceDb& db, int n) {
    return db.run_blocking([n](Connection& c) {
      return c.exec(
          "PRAGMA wal_autocheckpoint = 0; CREATE TABLE IF NOT EXISTS notes (x); WITH RECURSIVE n(i) AS "
          "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(n) + ") INSERT INTO notes SELECT i FROM n");
    });
  };
  std::optional<WorkspaceDb> old(std::move(*opened));
  ASSERT_TRUE(add(*old, 10));
  fs::copy(ws, copy, fs::copy_options::recursive);
  fs::remove_all(ws);
  EXPECT_EQ(old->pool().place(), Place::Gone);
  fs::rename(copy, ws);
  EXPECT_EQ(old->pool().place(), Place::Replaced);

  auto reopen = run_sync(runtime, open_workspace_db(ws));
  ASSERT_TRUE(reopen) << reopen.error();
  std::optional<WorkspaceDb> restored(std::move(*reopen));
  ASSERT_TRUE(add(*restored, 5));
  // The old connection, idle since before the removal, is refused and closed now.
  auto replaced = add(*old, 1);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text, "database file replaced by another at " + workspace_db_path(ws).string());
  // It still reads its own file, on the connection it had; it opens none on the copy.
  auto own = old->run_blocking(count);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, 10);
  EXPECT_EQ(old->pool().stats().open, 1u);
  old.reset();
  EXPECT_TRUE(fs::exists(workspace_db_path(ws).string() + "-wal"));
  auto now = restored->run_blocking(count);
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(*now, 15);
  restored.reset();
  auto reopened = Connection::open(workspace_db_path(ws), {.create = false});
  ASSERT_TRUE(reopened);
  auto after = count(*reopened);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, 15) << "what was stored in the copy survives";
}

TEST_F(IdleClose, AConnectionOnAFileGoneFromItsPathOnlyReadsUntilTheFileIsBack) {
  namespace fs = std::filesystem;
  auto opened = run_sync(runtime, open_workspace_db(dir / "ws"));
  ASSERT_TRUE(opened) << opened.error();
  WorkspaceDb db = std::move(*opened);
  auto write = [&] {
    return db.run_blocking([](Connection& c) { return c.exec("CREATE TABLE IF NOT EXISTS t (x)"); });
  };
  fs::rename(dir / "ws", dir / "away");
  const std::string gone_text = "database file gone from " + workspace_db_path(dir / "ws").string();
  auto gone = write();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, gone_text);
  auto read = [&] {
    return db.run_blocking([](Connection& c) { return c.exec("SELECT COUNT(*) FROM sqlite_master"); });
  };
  EXPECT_TRUE(read()) << "reads go on on the connection it had";
  db.pool().close_idle();
  auto unread = read();
  ASSERT_FALSE(unread) << "no connection is opened while it is gone";
  EXPECT_EQ(unread.error().text, gone_text);
  EXPECT_FALSE(fs::exists(dir / "ws")) << "nothing made at the path";
  fs::rename(dir / "away", dir / "ws");
  EXPECT_EQ(db.pool().place(), Place::Here);
  EXPECT_TRUE(write());
}

}  // namespace
}  // namespace pool_test
}  // namespace vexa::db
