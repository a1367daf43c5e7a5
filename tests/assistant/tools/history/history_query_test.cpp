#include <sqlite3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/tools/history/history_query.hpp"
#include "db/heap.hpp"
#include "db/helpers.hpp"
#include "db/open.hpp"
#include "json/writer.hpp"

namespace vexa::assistant::tools {
namespace history_query_test {
namespace {

using nlohmann::json;

std::string compact(const json& v) { return vexa::json::to_compact(v); }

const std::string kSingle = "history_query accepts a single statement; remove the extra `;`-separated statement(s).";
const std::string kEmpty = "history_query requires a non-empty SQL statement.";
const std::string kAttach =
    "history_query does not allow ATTACH/DETACH — it can only read this workspace's conversation database.";

std::string read_only_text(std::string_view word) {
  return fmt::format(
      "history_query is read-only; the statement must begin with SELECT, WITH, EXPLAIN, PRAGMA, or VALUES (got `{}`). "
      "Use it to read the conversation record, not to modify it.",
      word);
}

// N copies of `c` as an SQL expression.
std::string repeat_sql(std::size_t n, std::string_view c) {
  return fmt::format("replace(hex(zeroblob({})), '00', '{}')", n, c);
}

// Rows 1..n as column `x`.
std::string counter_cte(int n) {
  return fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) ", n);
}

TEST(HistoryQuerySql, AcceptsReadingStatementsAndRefusesTheRest) {
  struct Case {
    std::string sql;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"SELECT 1", {}},
      {"SeLeCt 1", {}},
      {"SELECT 1;", {}},
      {"SELECT 1;  \n\t", {}},
      {"WITH a AS (SELECT 1) SELECT * FROM a", {}},
      {"EXPLAIN QUERY PLAN SELECT * FROM assistant_runs", {}},
      {"PRAGMA table_info(assistant_runs)", {}},
      {"VALUES (1), (2)", {}},
      {"-- what ran today\nSELECT 1", {}},
      {"/* lead */ select 1", {}},
      {"SELECT 1 -- ; DROP TABLE assistant_runs", {}},
      {"SELECT 1 /* ; DELETE FROM x */", {}},
      {"SELECT ';' AS s", {}},
      {"SELECT 'it''s; fine'", {}},
      {"SELECT \"a;b\" FROM t", {}},
      {"SELECT 1; SELECT 2", kSingle},
      {"SELECT 1;;", kSingle},
      {"SELECT 1; -- trailing comment only", {}},
      {"SELECT '--'; DELETE FROM assistant_runs", kSingle},
      {"SELECT '/*'; DELETE FROM assistant_runs", kSingle},
      {"DELETE FROM assistant_runs; ATTACH 'x' AS y", kSingle},
      {"", kEmpty},
      {"  \n ", kEmpty},
      {"-- only a comment", kEmpty},
      {"/* never closed", kEmpty},
      {"ATTACH DATABASE '/tmp/other.db' AS other", kAttach},
      {"/* hide */ AtTaCh 'x' AS y", kAttach},
      {"/**/attach/**/DATABASE 'x' AS y", kAttach},
      {"DETACH other", kAttach},
      {"SELECT attach FROM t", kAttach},
      {"SELECT t.Detach FROM t", kAttach},
      {"SELECT 1\n-- note\nattach", kAttach},
      {"SELECT * FROM attached_files", {}},
      {"SELECT x_attach, attach2 FROM t", {}},
      {"SELECT 'ATTACH DATABASE x'", {}},
      {"SELECT \"attach\" FROM t", {}},
      {"SELECT 1 -- attach", {}},
      {"(SELECT 1)", read_only_text("<none>")},
      {"DELETE FROM assistant_runs", read_only_text("delete")},
      {"Insert INTO t VALUES (1)", read_only_text("insert")},
      {"UPDATE t SET x = 1", read_only_text("update")},
      {"VACUUM INTO '/tmp/copy.db'", read_only_text("vacuum")},
      {"selectx 1", read_only_text("selectx")},
      {"-- x\n\"select\" 1", read_only_text("<none>")},
  };
  for (const auto& c : cases) EXPECT_EQ(check_history_query_sql(c.sql), c.error) << c.sql;
}

TEST(HistoryQuerySql, FindsKeywordsAsWholeWordsOutsideQuotes) {
  struct Case {
    std::string_view sql;
    bool found;
  };
  const Case cases[] = {
      {"SELECT ATTACH", true},
      {"x.attach.y", true},
      {"attach", true},
      {"'attach'", false},
      {"\"attach\"", false},
      {"'a''b' attach", true},
      {"\"it's\" attach", true},    // a single quote inside double quotes opens nothing
      {"'say \"hi' attach", true},  // and the other way round
      {"'never closed attach", false},
      {"attached", false},
      {"attach_", false},
      {"_attach", false},
      {"attach1", false},
      {"attaché", true},  // a non-ASCII byte ends a word
  };
  for (const auto& c : cases) EXPECT_EQ(find_sql_keyword(c.sql, "attach"), c.found) << c.sql;
  EXPECT_TRUE(find_sql_keyword("DeTaCh x", "detach"));
}

TEST(HistoryQueryNote, RowLimitWinsOverByteCap) {
  EXPECT_EQ(history_truncation_note(false, false, 100), "");
  EXPECT_EQ(history_truncation_note(true, false, 7),
            "Result truncated at the 7-row limit. Page through more with LIMIT/OFFSET or raise maxRows (cap 1000).");
  EXPECT_EQ(history_truncation_note(true, true, 100),
            "Result truncated at the 100-row limit. Page through more with LIMIT/OFFSET or raise maxRows (cap 1000).");
  EXPECT_EQ(history_truncation_note(false, true, 100),
            "Result truncated at the output byte limit. Narrow the columns (e.g. substr/json_extract) or add LIMIT.");
}

// A migrated workspace database whose pool is closed again, so the tool's connection is
// the only one on the file unless a test opens the pool itself.
class HistoryQuery : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 4};
  vexa::testing::TempDir dir;
  std::filesystem::path root = dir / "ws";
  std::filesystem::path db_file = db::workspace_db_path(root);

  void SetUp() override {
    auto opened = vexa::testing::run_sync(runtime, db::open_workspace_db(root));
    ASSERT_TRUE(opened) << opened.error();
  }

  db::WorkspaceDb open_pool() {
    auto opened = vexa::testing::run_sync(runtime, db::open_workspace_db(root));
    if (!opened) throw std::runtime_error(opened.error().text);
    return std::move(*opened);
  }

  void exec(std::string_view sql) {
    auto c = db::Connection::open(db_file, {.create = false});
    ASSERT_TRUE(c) << c.error();
    auto st = c->exec(sql);
    ASSERT_TRUE(st) << st.error() << " in " << sql;
  }

  void add_session(std::string_view id, std::string_view title) {
    exec(
        fmt::format("INSERT INTO assistant_sessions (id, kind, title, context_json, created_at, updated_at) "
                    "VALUES ('{}', 'chat', '{}', '{{}}', 1, 2)",
                    id, title));
  }

  Result<json> query(const std::string& sql, std::optional<std::uint64_t> max_rows = {}) {
    json args{{"sql", sql}};
    if (max_rows) args["maxRows"] = *max_rows;
    return run_history_query(args, root);
  }
  json ok(const std::string& sql, std::optional<std::uint64_t> max_rows = {}) {
    auto r = query(sql, max_rows);
    EXPECT_TRUE(r) << r.error() << " for " << sql;
    return r ? *r : json();
  }
  std::string error(const std::string& sql) {
    auto r = query(sql);
    EXPECT_FALSE(r) << "succeeded: " << sql;
    return r ? std::string() : r.error().text;
  }

  // Descriptors of this process open on the database file, its -wal and -shm companions
  // or the folder holding them.
  int open_db_files() const {
    auto base = std::filesystem::weakly_canonical(db_file).string();
    auto folder = std::filesystem::weakly_canonical(db_file.parent_path());
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && (target.string().starts_with(base) || target == folder)) ++n;
    }
    return n;
  }
};

TEST_F(HistoryQuery, ReturnsRowsInByteOrderOfMembers) {
  add_session("s2", "second");
  add_session("s1", "first");
  auto result = ok("  SELECT title, id FROM assistant_sessions ORDER BY id;  ");
  EXPECT_EQ(compact(result), R"({"columns":["title","id"],"note":"","rowCount":2,"rows":[{"id":"s1","title":"first"},)"
                             R"({"id":"s2","title":"second"}],"truncated":false})");
}

TEST_F(HistoryQuery, NoRowsGiveEmptyColumns) {
  EXPECT_EQ(
      ok("SELECT id, title FROM assistant_sessions"),
      json({{"columns", json::array()}, {"note", ""}, {"rowCount", 0}, {"rows", json::array()}, {"truncated", false}}));
}

TEST_F(HistoryQuery, ReadsBesideAnOpenPoolWithUncheckpointedWrites) {
  auto pool = open_pool();
  auto added = pool.run_blocking([](db::Connection& c) {
    return c.exec(
        "INSERT INTO assistant_sessions (id, kind, title, context_json, created_at, updated_at) "
        "VALUES ('live', 'chat', NULL, '{}', 1, 2)");
  });
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(ok("SELECT id, title FROM assistant_sessions")["rows"], json::parse(R"([{"id":"live","title":null}])"));
}

TEST_F(HistoryQuery, ConvertsEachStorageClass) {
  auto result =
      ok("SELECT NULL AS n, 42 AS i, -9223372036854775808 AS imin, 1.5 AS r, 1e999 AS inf, -1e999 AS ninf, "
         "x'00ff10' AS b, x'' AS e, 'héllo' AS t, CAST(x'ff' AS TEXT) AS bad, '' AS blank");
  ASSERT_EQ(result["rowCount"], 1);
  EXPECT_EQ(compact(result["rows"][0]),
            R"({"b":"<blob: 3 bytes>","bad":null,"blank":"","e":"<blob: 0 bytes>","i":42,)"
            R"("imin":-9223372036854775808,"inf":null,"n":null,"ninf":null,"r":1.5,"t":"héllo"})");
}

TEST_F(HistoryQuery, CutsLongTextInCharactersNotBytes) {
  struct Case {
    std::size_t chars;
    std::string_view ch;
    bool cut;
  };
  const Case cases[] = {{20000, "é", false}, {20001, "é", true}, {20001, "x", true}, {25000, "€", true}};
  for (const auto& c : cases) {
    auto result = ok(fmt::format("SELECT {} AS v", repeat_sql(c.chars, c.ch)));
    std::string expected;
    for (std::size_t i = 0; i < (c.cut ? 20000 : c.chars); ++i) expected += c.ch;
    if (c.cut) expected += fmt::format("…[cell truncated; {} chars total]", c.chars);
    EXPECT_EQ(result["rows"][0]["v"].get<std::string>(), expected) << c.chars << " x " << c.ch;
  }
}

TEST_F(HistoryQuery, LaterDuplicateColumnWins) {
  auto result = ok("SELECT 1 AS b, 2 AS a, 3 AS b");
  EXPECT_EQ(result["columns"], json::parse(R"(["b","a","b"])"));
  EXPECT_EQ(compact(result["rows"]), R"([{"a":2,"b":3}])");
}

TEST_F(HistoryQuery, CommentsTravelWithTheStatement) {
  // An unnamed column is named after its expression text as written.
  auto result = ok("-- lead\nSELECT 1 /* c */ + 1");
  EXPECT_EQ(result["columns"], json::parse(R"(["1 /* c */ + 1"])"));
  EXPECT_EQ(result["rows"][0]["1 /* c */ + 1"], 2);
}

TEST_F(HistoryQuery, AppliesTheRowLimit) {
  struct Case {
    int rows;
    std::optional<std::uint64_t> max_rows;
    std::size_t kept;
    bool truncated;
    std::uint64_t named_limit;
  };
  const Case cases[] = {
      {150, {}, 100, true, 100},
      {100, {}, 100, false, 0},
      {0, 3, 0, false, 0},
      {5, 0, 1, true, 1},
      {5, 5, 5, false, 0},
      {6, 5, 5, true, 5},
      {1200, 5000, 1000, true, 1000},
  };
  for (const auto& c : cases) {
    std::string sql = c.rows == 0 ? "SELECT 1 WHERE 0" : counter_cte(c.rows) + "SELECT x FROM c";
    auto result = ok(sql, c.max_rows);
    SCOPED_TRACE(fmt::format("{} rows, maxRows {}", c.rows, c.max_rows ? std::to_string(*c.max_rows) : "none"));
    ASSERT_EQ(result["rows"].size(), c.kept);
    EXPECT_EQ(result["rowCount"], c.kept);
    EXPECT_EQ(result["truncated"], c.truncated);
    EXPECT_EQ(result["note"], c.truncated ? history_truncation_note(true, false, c.named_limit) : "");
    if (c.kept > 0) {
      EXPECT_EQ(result["rows"].back()["x"], c.kept);
    }
  }
}

TEST_F(HistoryQuery, ByteCapCountsCompactRowsAndKeepsTheFirst) {
  // Nine rows of {"v":"<20000 a>"} (20008 bytes each) come to 180072; the tenth fits the
  // 200000 cap with 19920 characters and not with 19921.
  auto ten_rows = [](std::size_t last) {
    return counter_cte(10) + fmt::format("SELECT CASE WHEN x < 10 THEN {} ELSE {} END AS v FROM c",
                                         repeat_sql(20000, "a"), repeat_sql(last, "a"));
  };
  auto fits = ok(ten_rows(19920));
  EXPECT_EQ(fits["rowCount"], 10);
  EXPECT_EQ(fits["truncated"], false);
  auto over = ok(ten_rows(19921));
  EXPECT_EQ(over["rowCount"], 9);
  EXPECT_EQ(over["truncated"], true);
  EXPECT_EQ(over["note"], history_truncation_note(false, true, 100));

  // Eleven capped cells make one row of more than 200000 bytes: it comes back whole.
  std::string wide = "SELECT x";
  for (int i = 0; i < 11; ++i) wide += fmt::format(", v AS c{}", i);
  wide += " FROM c, (SELECT " + repeat_sql(20000, "a") + " AS v)";
  auto big = ok(counter_cte(3) + wide);
  EXPECT_EQ(big["rowCount"], 1);
  EXPECT_GT(compact(big["rows"][0]).size(), 200000u);
  EXPECT_EQ(big["note"], history_truncation_note(false, true, 100));

  // Rows of ~90000 bytes with maxRows 3: the third passes the cap and a fourth row exists.
  std::string half = "SELECT x";
  for (int i = 0; i < 5; ++i) half += fmt::format(", v AS c{}", i);
  half += " FROM c, (SELECT " + repeat_sql(18000, "a") + " AS v)";
  auto both = ok(counter_cte(4) + half, 3);
  EXPECT_EQ(both["rowCount"], 2);
  EXPECT_EQ(both["truncated"], true);
  EXPECT_EQ(both["note"], history_truncation_note(true, true, 3));
}

TEST_F(HistoryQuery, OnlyReadingIsAuthorised) {
  add_session("s1", "kept");
  for (const char* sql :
       {"WITH x AS (SELECT 1) DELETE FROM assistant_sessions",
        "WITH x AS (SELECT 1) INSERT INTO assistant_sessions SELECT * FROM assistant_sessions",
        "PRAGMA user_version = 7", "PRAGMA query_only", "PRAGMA integrity_check", "SELECT * FROM pragma_query_only"})
    EXPECT_EQ(error(sql), "Query failed: not authorized") << sql;
  EXPECT_EQ(ok("SELECT count(*) AS n FROM assistant_sessions")["rows"][0]["n"], 1);
  EXPECT_EQ(ok("PRAGMA user_version")["rows"][0]["user_version"], 0);
  EXPECT_EQ(ok("PRAGMA table_info(assistant_sessions)")["rows"][0]["name"], "id");
  EXPECT_EQ(ok("SELECT name FROM pragma_table_info('assistant_sessions') LIMIT 1")["rows"][0]["name"], "id");
}

TEST_F(HistoryQuery, AStatementRunningPastTheTimeLimitIsStopped) {
  auto r = run_history_query(
      json{{"sql", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"}}, root,
      std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Query failed: interrupted (the statement ran longer than 200 ms)");
}

TEST_F(HistoryQuery, PrivateConnectionIsQueryOnlyAndAttachesNothing) {
  auto opened = open_history_connection(root);
  ASSERT_TRUE(opened) << opened.error();
  auto& conn = opened->conn;
  EXPECT_FALSE(conn.exec("ATTACH DATABASE ':memory:' AS other"));
  // The read-only open alone would still allow the temp schema.
  auto temp = conn.exec("CREATE TEMP TABLE scratch (x)");
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().text, "not authorized");
  EXPECT_EQ(sqlite3_limit(conn.handle(), SQLITE_LIMIT_ATTACHED, -1), 0);
  EXPECT_FALSE(conn.exec("PRAGMA writable_schema = ON"));
  EXPECT_FALSE(conn.exec("SELECT load_extension('/tmp/nothing')"));

  auto missing = dir / "nowhere";
  std::filesystem::create_directories(missing / ".vexa");
  auto absent = open_history_connection(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text,
            fmt::format("Conversation database not found at {} (nothing has been recorded for this "
                        "workspace yet)",
                        db::workspace_db_path(missing).string()));
  EXPECT_FALSE(std::filesystem::exists(db::workspace_db_path(missing)));
}

// Another database the agent could point the workspace's file at: a sibling workspace's.
TEST_F(HistoryQuery, ALinkInPlaceOfTheDatabaseIsRefused) {
  auto other = dir / "other";
  auto made = vexa::testing::run_sync(runtime, db::open_workspace_db(other));
  ASSERT_TRUE(made) << made.error();
  auto c = db::Connection::open(db::workspace_db_path(other), {.create = false});
  ASSERT_TRUE(c && c->exec("INSERT INTO assistant_sessions (id, kind, title, context_json, created_at, updated_at) "
                           "VALUES ('theirs', 'chat', 'sibling', '{}', 1, 2)"));
  const std::string through = fmt::format(
      "Conversation database at {} is reached through a symbolic link; history_query reads only this workspace's own "
      "database file",
      db_file.string());
  auto vexa = root / ".vexa";
  std::filesystem::rename(db_file, vexa / "kept.sqlite");
  struct Case {
    const char* what;
    std::function<void()> plant, undo;
  } cases[] = {
      {"the file", [&] { std::filesystem::create_symlink(db::workspace_db_path(other), db_file); },
       [&] { std::filesystem::remove(db_file); }},
      {"its folder",
       [&] {
         std::filesystem::rename(vexa, root / "vexa.kept");
         std::filesystem::create_directory_symlink(other / ".vexa", vexa);
       },
       [&] {
         std::filesystem::remove(vexa);
         std::filesystem::rename(root / "vexa.kept", vexa);
       }},
  };
  for (auto& k : cases) {
    k.plant();
    auto r = query("SELECT title FROM assistant_sessions");
    ASSERT_FALSE(r) << k.what << ": " << r->dump();
    EXPECT_EQ(r.error().text, through) << k.what;
    k.undo();
  }
  std::filesystem::rename(vexa / "kept.sqlite", db_file);
  EXPECT_EQ(ok("SELECT count(*) AS n FROM assistant_sessions")["rows"][0]["n"], 0);
}

// One value is bounded by the database's own size, and the statement by SQLite's heap;
// stored values larger than the floor still read (cut to the cell cap).
TEST_F(HistoryQuery, OneHugeValueIsRefusedAndStoredValuesStillRead) {
  EXPECT_EQ(error("SELECT length(randomblob(999999999)) AS n"), "Query failed: string or blob too big");
  EXPECT_EQ(error("SELECT zeroblob(999999999) AS b"), "Query failed: string or blob too big");

  const std::size_t big = kHistoryValueFloor + (4 << 20);
  exec(
      fmt::format("INSERT INTO assistant_sessions (id, kind, title, context_json, created_at, updated_at) "
                  "VALUES ('big', 'chat', {}, '{{}}', 1, 2)",
                  repeat_sql(big, "x")));
  auto result = ok("SELECT title, length(title) AS n FROM assistant_sessions WHERE id = 'big'");
  EXPECT_EQ(result["rows"][0]["n"], big);
  EXPECT_TRUE(
      result["rows"][0]["title"].get<std::string>().ends_with(fmt::format("…[cell truncated; {} chars total]", big)));

  // Many values at once, under a small heap bound: the statement fails, the process lives on.
  const std::int64_t before = db::limit_sqlite_heap(-1);
  std::string wide = "SELECT 1";
  for (int i = 0; i < 8; ++i) wide += fmt::format(", zeroblob({}) || '' AS c{}", 10 << 20, i);
  auto r = run_history_query(json{{"sql", wide}}, root, kHistoryTimeLimit, 40 << 20);
  db::limit_sqlite_heap(before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Query failed: out of memory");
  EXPECT_EQ(ok("SELECT 1 AS one")["rows"][0]["one"], 1);
}

TEST_F(HistoryQuery, ReportsArgumentFolderAndDatabaseProblems) {
  EXPECT_EQ(run_history_query(json::object(), root).error().text, "Invalid history_query params: missing field `sql`");
  EXPECT_EQ(run_history_query(json{{"sql", 5}}, root).error().text,
            "Invalid history_query params: invalid type: integer `5`, expected a string");
  EXPECT_EQ(run_history_query(json{{"sql", "SELECT 1"}}, std::nullopt).error().text,
            "history_query is unavailable because this session is not tied to an automation workspace");

  // The database is looked for before the statement is checked.
  auto elsewhere = dir / "empty";
  std::filesystem::create_directories(elsewhere);
  auto expected =
      fmt::format("Conversation database not found at {} (nothing has been recorded for this workspace yet)",
                  (elsewhere / ".vexa" / "data.sqlite").string());
  EXPECT_EQ(run_history_query(json{{"sql", "DELETE FROM x"}}, elsewhere).error().text, expected);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / ".vexa"));

  EXPECT_EQ(error("SELECT 1; SELECT 2"), kSingle);
  EXPECT_EQ(error("SELECT * FROM nope"), "Query failed: no such table: nope");
}

TEST_F(HistoryQuery, AStatementWithoutEndStopsPastTheRowLimit) {
  auto result = ok("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", 5);
  EXPECT_EQ(result["rowCount"], 5);
  EXPECT_EQ(result["rows"].back(), json({{"x", 5}}));
  EXPECT_EQ(result["truncated"], true);
  // A failure within the limit still fails the call.
  EXPECT_EQ(error(counter_cte(150) + "SELECT CASE WHEN x = 50 THEN json('not json') ELSE x END AS v FROM c"),
            "Query failed: malformed JSON");
}

TEST_F(HistoryQuery, ClosesItsConnectionOnEveryPath) {
  ASSERT_EQ(open_db_files(), 0);
  {
    auto held = open_history_connection(root);
    ASSERT_TRUE(held && held->conn.exec("SELECT count(*) FROM assistant_runs"));
    ASSERT_GT(open_db_files(), 0) << "the probe sees an open connection";
  }
  const std::string statements[] = {
      "SELECT 1",
      counter_cte(200) + "SELECT x FROM c",
      "SELECT * FROM nope",
      "WITH x AS (SELECT 1) DELETE FROM assistant_sessions",
      counter_cte(5) + "SELECT CASE WHEN x = 3 THEN json('bad') ELSE x END FROM c",
      "DELETE FROM assistant_sessions",
  };
  for (const auto& sql : statements) {
    (void)query(sql);
    EXPECT_EQ(open_db_files(), 0) << sql;
  }
}

}  // namespace
}  // namespace history_query_test
}  // namespace vexa::assistant::tools
