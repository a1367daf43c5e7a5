#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/helpers.hpp"
#include "db/transaction.hpp"
#include "db/workspace_db.hpp"

namespace vexa::db {
namespace write_generation_test {
namespace {

using vexa::testing::TempDir;

// A pool over a new file holding one table, t.
std::shared_ptr<Pool> with_table(const TempDir& dir) {
  auto pool = Pool::open({.path = dir / "gen.sqlite"});
  EXPECT_TRUE(pool) << pool.error();
  if (!pool) return nullptr;
  auto made = WorkspaceDb(*pool).run_blocking([](Connection& c) -> Result<bool> {
    if (auto st = c.exec("CREATE TABLE t (v TEXT)"); !st) return fail(st.error());
    return true;
  });
  EXPECT_TRUE(made) << made.error();
  return *pool;
}

// What was read of a database stays true while the pool's write generation stays: every
// committed write moves it once its connection is given back, and nothing else does.
TEST(WriteGeneration, EveryCommittedWriteMovesItAndNothingElse) {
  TempDir dir;
  auto pool = with_table(dir);
  ASSERT_TRUE(pool && !HasFailure());
  WorkspaceDb db(pool);

  struct Case {
    const char* what;
    std::function<Status(Connection&)> job;
    bool moves;
  } cases[] = {
      {"a read", [](Connection& c) { return c.exec("SELECT * FROM t"); }, false},
      {"an insert", [](Connection& c) { return c.exec("INSERT INTO t VALUES ('x')"); }, true},
      {"a transaction rolled back",
       [](Connection& c) -> Status {
         auto tx = Transaction::begin(c, TransactionKind::immediate);
         if (!tx) return fail(tx.error());
         return c.exec("INSERT INTO t VALUES ('gone')");
       },
       false},
      {"a write through a blob handle",
       [](Connection& c) -> Status {
         sqlite3_blob* blob = nullptr;
         if (sqlite3_blob_open(c.handle(), "main", "t", "v", 1, 1, &blob) != SQLITE_OK)
           return fail(ErrorKind::Other, c.error_message());
         int rc = sqlite3_blob_write(blob, "z", 1, 0);
         sqlite3_blob_close(blob);
         return rc == SQLITE_OK ? Status{} : fail(ErrorKind::Other, c.error_message());
       },
       true},
  };
  for (const auto& c : cases) {
    auto before = db.pool().write_generation();
    ASSERT_TRUE(db.run_blocking([&](Connection& conn) -> Result<bool> {
      if (auto st = c.job(conn); !st) return fail(st.error());
      // Counted only once the connection is given back, when others can read the write.
      EXPECT_EQ(db.pool().write_generation(), before) << c.what;
      return true;
    })) << c.what;
    EXPECT_EQ(db.pool().write_generation() != before, c.moves) << c.what;
  }
}

// A reader that holds its connection sees another connection's write counted as soon as the
// writer gives its connection back, while the reader still holds its own.
TEST(WriteGeneration, AWriteOnAnotherConnectionMovesItWhileTheReaderHoldsItsOwn) {
  TempDir dir;
  auto pool = with_table(dir);
  ASSERT_TRUE(pool && !HasFailure());
  WorkspaceDb db(pool);
  auto reader = db.pool().acquire_blocking();
  ASSERT_TRUE(reader) << reader.error();
  auto before = db.pool().write_generation();
  ASSERT_TRUE(db.run_blocking([&](Connection& c) -> Result<bool> {
    EXPECT_NE(&c, &reader->conn());
    if (auto st = c.exec("INSERT INTO t VALUES ('x')"); !st) return fail(st.error());
    return true;
  }));
  EXPECT_NE(db.pool().write_generation(), before);
}

}  // namespace
}  // namespace write_generation_test
}  // namespace vexa::db
