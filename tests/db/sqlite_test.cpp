/*
 * Tests the SQLite wrapper on bare connections, without a pool: binding and reading values, error
 * texts, the cache of prepared statements, and transactions. Each test works on a database file in
 * a temporary directory of its own. Errors come back as results, and their exact text is compared,
 * so a change in wording breaks these tests. A row is read through the statement that stepped to
 * it, so the getters run before the next step.
 */
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/helpers.hpp"
#include "db/transaction.hpp"

namespace vexa::db {
namespace sqlite_test {
namespace {

using vexa::testing::TempDir;

// The file name is fixed, so two calls with the same directory give two connections to one
// database, which the lock test relies on.
Connection open_file(const TempDir& dir, ConnectionOptions options = {}) {
  auto c = Connection::open(dir / "t.sqlite", options);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// The query must yield a row with a non-null integer in its first column, as SELECT COUNT(*) does
// even on an empty table.
std::int64_t count(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return *st->row().int64(0);
}

TEST(SqliteStatement, BoundValuesComeBackThroughCheckedGetters) {
  TempDir dir;
  auto c = open_file(dir);
  ASSERT_TRUE(c.exec("CREATE TABLE t (s TEXT, i INTEGER, r REAL, b BLOB, n TEXT)"));
  // The length is given because construction from the bare literal would stop at the NUL and keep
  // only "a".
  std::string with_nul("a\0b", 3);
  std::vector<std::uint8_t> empty_blob;
  auto ins = c.prepare("INSERT INTO t VALUES (:s, :i, :r, :b, :n)");
  ASSERT_TRUE(ins);
  ins->bind(":s", with_nul)
      .bind(":i", std::numeric_limits<std::int64_t>::min())
      .bind(":r", 0.5)
      .bind(":b", Blob{empty_blob})
      .bind(":n", std::optional<std::string>());
  ASSERT_EQ(*ins->execute(), 1);

  auto sel = c.prepare("SELECT s, i, r, b, n FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  auto row = sel->row();
  EXPECT_EQ(*row.text("s"), with_nul);
  EXPECT_EQ(*row.int64("i"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*row.real("r"), 0.5);
  EXPECT_EQ(*row.blob("b"), empty_blob);  // an empty blob is not NULL
  EXPECT_EQ(*row.optional_text("n"), std::nullopt);
  EXPECT_EQ(*row.optional_int64(1), std::numeric_limits<std::int64_t>::min());
  // An INTEGER column may be read as a real. The value is -2^63, a power of two, so the double
  // holds it exactly.
  EXPECT_EQ(*row.real("i"), static_cast<double>(std::numeric_limits<std::int64_t>::min()));

  // Values that do not fit their getter are error texts, not crashes.
  struct Case {
    // Holds text results only, so the int64 getter's mismatch is checked apart, after the loop.
    Result<std::string> got;
    std::string text;
  } cases[] = {
      {row.text("nope"), "no column found for name: nope"},
      {row.text(9), "column index out of bounds: 9"},
      {row.text("n"), "unexpected NULL in column n"},
      {row.text("i"), "mismatched types for column i: expected TEXT, found INTEGER"},
  };
  for (auto& k : cases) {
    ASSERT_FALSE(k.got);
    EXPECT_EQ(k.got.error().text, k.text);
  }
  EXPECT_EQ(row.int64("s").error().text, "mismatched types for column s: expected INTEGER, found TEXT");
  EXPECT_FALSE(*sel->step());
}

TEST(SqliteStatement, BindAndSqlErrorsCarrySqlitesMessage) {
  TempDir dir;
  auto c = open_file(dir);
  ASSERT_TRUE(c.exec("CREATE TABLE t (x INTEGER NOT NULL)"));

  auto bad_sql = c.prepare("SELEC 1");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().text, "near \"SELEC\": syntax error");

  auto st = c.prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(st);
  // Parameters count from 1 and the statement has one, so index 2 is out of range.
  st->bind(2, 1);  // remembered, reported by the step
  EXPECT_EQ(st->execute().error().text, "bind parameter index out of range");
  // Reset also drops the remembered bind error, or the next execute would report the old one.
  st->reset();
  st->bind(":missing", 1);
  EXPECT_EQ(st->execute().error().text, "no parameter named :missing");
  st->reset();
  // Binding NULL is valid in itself; the column's constraint refuses it when the statement runs.
  st->bind(1, nullptr);
  EXPECT_EQ(st->execute().error().text, "NOT NULL constraint failed: t.x");
  // The statement stays usable after a failure.
  st->reset();
  st->bind_all(7);
  EXPECT_EQ(*st->execute(), 1);

  EXPECT_EQ(c.exec("INSERT INTO nowhere VALUES (1)").error().text, "no such table: nowhere");
}

TEST(SqliteStatementCache, ReusesStatementsAndEvictsLeastRecentlyUsed) {
  TempDir dir;
  auto c = open_file(dir);
  {
    auto a = c.prepare("SELECT ?");
    ASSERT_TRUE(a);
    a->bind(1, 41);
    auto* handle = a->handle();
    // The same SQL while the first is in use gets a statement of its own.
    auto b = c.prepare("SELECT ?");
    ASSERT_TRUE(b);
    EXPECT_NE(b->handle(), handle);
    // Assigning an empty statement gives the first one back to the cache while b still holds its
    // own, so the next prepare finds the first handle.
    a = Statement();
    auto again = c.prepare("SELECT ?");
    EXPECT_EQ(again->handle(), handle);
    // Returned statements come back with their bindings cleared.
    ASSERT_TRUE(*again->step());
    // The 41 bound earlier is gone, and SQLite reads an unbound parameter as NULL.
    EXPECT_TRUE(*again->row().is_null(0));
  }

  // With 151 different texts for 100 places, "SELECT ?" stays because each round uses it again,
  // beside the latest 99, "SELECT 51" to "SELECT 149".
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(c.prepare(fmt::format("SELECT {}", i)));
    ASSERT_TRUE(c.prepare("SELECT ?"));  // kept hot
  }
  EXPECT_EQ(c.cached_statements(), 100u);
  EXPECT_TRUE(c.is_cached("SELECT ?"));
  EXPECT_TRUE(c.is_cached("SELECT 149"));
  EXPECT_FALSE(c.is_cached("SELECT 0"));
}

TEST(SqliteTransaction, DroppedWithoutCommitRollsBack) {
  TempDir dir;
  auto c = open_file(dir);
  ASSERT_TRUE(c.exec("CREATE TABLE t (x INTEGER)"));
  {
    auto tx = Transaction::begin(c, TransactionKind::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(c, TransactionKind::deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // One row, not two: the insert of 1 was undone when its transaction left scope, and the
  // committed 2 stayed.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTransaction, ImmediateTakesTheWriteLockAtBegin) {
  TempDir dir;
  auto a = open_file(dir);
  auto b = open_file(dir);
  ASSERT_TRUE(a.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER)"));
  auto writer = Transaction::begin(a, TransactionKind::immediate);
  ASSERT_TRUE(writer);
  auto reader = Transaction::begin(b, TransactionKind::deferred);  // takes nothing yet
  ASSERT_TRUE(reader);
  // SQLite does not nest transactions, so b must end this one before it can begin another.
  ASSERT_TRUE(reader->rollback());
  // The writer is still open and WAL allows one writer at a time, so this begin fails itself,
  // before any write is tried.
  auto second = Transaction::begin(b, TransactionKind::immediate);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "database is locked");
}

}  // namespace
}  // namespace sqlite_test
}  // namespace vexa::db
