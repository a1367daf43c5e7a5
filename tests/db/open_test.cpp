/*
 * Drives the workspace database open against real SQLite files in a temporary directory, checking
 * the schema it reaches, the rows it keeps in schema_migrations, the repair of work left running,
 * and the error texts when it refuses. The usual path is to build a database with a first open or
 * with the sqlite3 program, plant rows over a plain connection, open again, and read the effects
 * back from the file. Log captures have to exist before the open they watch, because they hold
 * only lines logged during their life. Tests that start from a partly migrated database need
 * sqlite3 on PATH and the migration files in the source tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/migrate.hpp"
#include "db/open.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace vexa::db {
namespace open_test {
namespace {

using vexa::testing::LogCapture;
using vexa::testing::run_program;
using vexa::testing::run_sync;
using vexa::testing::start;
using vexa::testing::TempDir;

// Points into the source tree, so checksums are computed from the files on disk and compared with
// what the open recorded from its embedded migrations.
const std::filesystem::path kMigrationsDir = std::filesystem::path(VEXA_SOURCE_DIR) / "src/db/migrations";

// One whole row of schema_migrations. The defaulted equality covers every field, installed_on and
// execution_time included, so comparing two lists shows that no row was rewritten. GoogleTest
// finds PrintTo by itself; it prints only the checksum's length, so rows that differ just in
// checksum bytes look the same in a failure message.
struct Recorded {
  std::int64_t version;
  std::string description;
  std::int64_t success;
  std::vector<std::uint8_t> checksum;
  std::int64_t execution_time;
  std::string installed_on;
  bool operator==(const Recorded&) const = default;
  friend void PrintTo(const Recorded& r, std::ostream* os) {
    *os << r.version << " '" << r.description << "' success=" << r.success << " checksum bytes=" << r.checksum.size()
        << " time=" << r.execution_time << " on " << r.installed_on;
  }
};

// GoogleTest builds a new fixture object for each test, so each one gets its own directory. `root`
// is derived from `dir` and must stay declared after it; nothing here creates it, which lets a
// test see the open make the directories itself.
class WorkspaceDbOpen : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 4};
  TempDir dir;
  std::filesystem::path root = dir / "workspace";

  // Waits for the open to finish and hands back its result. Where a test writes
  // ASSERT_TRUE(open()), the handle is dropped within that statement and the test goes on with the
  // file left behind.
  Result<WorkspaceDb> open() { return run_sync(runtime, open_workspace_db(root)); }
  std::filesystem::path db_path() const { return workspace_db_path(root); }

  // A plain connection beside the pool, for fixtures and checks.
  Connection raw() {
    // Creation is off, so a check made against a path with no database reports a failed open
    // instead of reading a new, empty one.
    auto c = Connection::open(db_path(), {.create = false});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  // Runs fixture SQL, which may hold several statements. ASSERT_TRUE returns only from this
  // helper: a failure is recorded, but the calling test carries on with its next line.
  void exec(std::string_view sql) {
    auto c = raw();
    auto st = c.exec(sql);
    ASSERT_TRUE(st) << st.error() << " in " << sql;
  }
  // Collects the first column of each row, in the order the query gives, so callers that compare
  // lists of several rows put an ORDER BY in the SQL.
  std::vector<std::string> strings(std::string_view sql) {
    auto c = raw();
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    while (*st->step()) out.push_back(*st->row().text(0));
    return out;
  }
  // Reads the first column of the first row. Callers use COUNT(*) or a table known to hold one
  // row, since a query without rows counts as a failure.
  std::int64_t number(std::string_view sql) {
    auto c = raw();
    auto st = c.prepare(sql);
    EXPECT_TRUE(st && *st->step()) << sql;
    return *st->row().int64(0);
  }
  // Reads the bookkeeping as committed to the file, through a connection of its own. The column
  // order in the SELECT has to match the field order of Recorded, which is filled by position;
  // sorting by version lets a test compare row i with migration i.
  std::vector<Recorded> recorded() {
    auto c = raw();
    std::vector<Recorded> out;
    auto st = c.prepare(
        "SELECT version, description, success, checksum, execution_time, installed_on FROM schema_migrations "
        "ORDER BY version");
    EXPECT_TRUE(st) << st.error();
    while (*st->step()) {
      auto r = st->row();
      out.push_back({*r.int64(0), *r.text(1), *r.int64(2), *r.blob(3), *r.int64(4), *r.text(5)});
    }
    return out;
  }
  // A database stopped after the first `n` migrations, written by the sqlite3 program.
  void make_fixture_after(std::size_t n) {
    // The sqlite3 program creates the database file but not the directories above it, and no open
    // has run yet to make them.
    std::filesystem::create_directories(db_path().parent_path());
    const auto& all = embedded_migrations();
    // The table is written by hand because no open has run on this file. The INSERT below names no
    // columns, so its values must follow this order: version, description, installed_on, success,
    // checksum, execution_time.
    std::string book(
        "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
        "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
        "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);\n");
    // Applies the files in embedded order, so `n` must not exceed the number of embedded
    // migrations. Each file is run by sqlite3 and its bookkeeping row is queued in `book`, to be
    // written in one go afterwards.
    for (std::size_t i = 0; i < n; ++i) {
      auto file = migration_file(all[i]);
      ASSERT_EQ(run_program({"sqlite3", db_path().string(), ".read " + file.string()}), 0) << file;
      std::string hex;
      // Two digits per byte, with the leading zero kept: 0x0A becomes 0A. A blob literal X'..'
      // needs an even number of digits, so a 48-byte checksum gives 96.
      for (auto b : migration_checksum(read_file(file))) hex += fmt::format("{:02X}", b);
      // The description goes into the SQL unescaped and so must not contain a single quote. The
      // fixed execution time of 1000 lets a later comparison notice if an open replaces the row.
      book += fmt::format("INSERT INTO schema_migrations VALUES ({}, '{}', CURRENT_TIMESTAMP, TRUE, X'{}', 1000);\n",
                          all[i].version, all[i].description, hex);
    }
    auto script = dir / "book.sql";
    // The stream is a temporary that closes at the end of this statement, so the whole script is
    // on disk before sqlite3 reads it.
    std::ofstream(script) << book;
    ASSERT_EQ(run_program({"sqlite3", db_path().string(), ".read " + script.string()}), 0);
  }
  // Rebuilds the file name from version and description: 20260531000000 with "assistant message
  // queue" gives 20260531000000_assistant_message_queue.sql. Only these two fields are used, so a
  // caller may leave the others empty.
  static std::filesystem::path migration_file(const Migration& m) {
    auto name = fmt::format("{}_{}.sql", m.version, m.description);
    std::replace(name.begin(), name.end(), ' ', '_');
    return kMigrationsDir / name;
  }
  // Binary mode keeps the bytes exact, which the checksum depends on. A file that cannot be opened
  // yields an empty string, not an error, so a caller that must tell the difference checks for
  // empty.
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Log targets on which the repair's lines are expected. A capture attaches one sink to both, so
// lines() returns them merged in the order they were logged.
const std::vector<std::string> kRepairTargets = {"vexa_lib::db", "vexa_lib::assistant::repository"};

TEST_F(WorkspaceDbOpen, NewDatabaseReachesTheCurrentSchemaWithOwnerOnlyFiles) {
  LogCapture logs(kRepairTargets);
  auto db = open();  // the root does not exist yet
  ASSERT_TRUE(db) << db.error();
  // A database that was just created holds no work to repair, so the open must stay silent on both
  // targets.
  EXPECT_TRUE(logs.lines().empty());

  // The list is exact, bookkeeping table included, so a migration that adds or drops a table has
  // to change it.
  EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"assistant_compactions", "assistant_message_queue", "assistant_messages",
                                      "assistant_runs", "assistant_session_links", "assistant_sessions",
                                      "assistant_tool_calls", "schema_migrations", "workspace_tasks"}));
  struct Index {
    std::string name, table, columns;
  };
  // Kept sorted by name, because the collected names are later compared with a query that sorts
  // them. `columns` lists the key columns in index order, joined by commas, with " DESC" after a
  // descending one.
  const Index indexes[] = {
      {"idx_assistant_compactions_session_created", "assistant_compactions", "session_id,created_at DESC"},
      {"idx_assistant_compactions_session_status", "assistant_compactions", "session_id,status,created_at DESC"},
      {"idx_assistant_message_queue_delivered_run", "assistant_message_queue", "delivered_run_id,queued_at"},
      {"idx_assistant_message_queue_session_status", "assistant_message_queue", "session_id,status,queued_at"},
      {"idx_assistant_messages_session", "assistant_messages", "session_id,created_at"},
      {"idx_assistant_runs_session", "assistant_runs", "session_id,started_at"},
      {"idx_assistant_session_links_parent", "assistant_session_links", "parent_session_id,created_at DESC"},
      {"idx_assistant_tool_calls_run", "assistant_tool_calls", "run_id,started_at"},
      {"idx_workspace_tasks_assigned_agent", "workspace_tasks", "assigned_to_workspace_agent_id,updated_at DESC"},
      {"idx_workspace_tasks_status", "workspace_tasks", "status,updated_at DESC"},
  };
  std::vector<std::string> names;
  for (const auto& ix : indexes) {
    names.push_back(ix.name);
    EXPECT_EQ(strings(fmt::format("SELECT tbl_name FROM sqlite_master WHERE name = '{}'", ix.name)),
              std::vector<std::string>{ix.table});
    // index_xinfo reports the sort direction, which index_info does not, but it also lists columns
    // stored beside the key; `WHERE key` drops those. Rows (session_id, 0) and (created_at, 1)
    // become "session_id,created_at DESC".
    auto cols = strings(fmt::format(
        "SELECT name || CASE WHEN desc THEN ' DESC' ELSE '' END FROM pragma_index_xinfo('{}') WHERE key ORDER BY seqno",
        ix.name));
    EXPECT_EQ(fmt::format("{}", fmt::join(cols, ",")), ix.columns) << ix.name;
  }
  // Comparing the full list also catches an index nobody expected. SQLite makes the
  // sqlite_autoindex entries itself for primary key and unique constraints, so they are left out.
  EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                    "ORDER BY name"),
            names);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('assistant_runs') WHERE name = 'protocol_id'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('assistant_compactions') WHERE name = 'protocol_id'"), 1);

  // One row per migration, with the checksum of the file's exact bytes.
  const std::pair<std::int64_t, const char*> expected[] = {
      {20260524000000, "initial"},
      {20260531000000, "assistant message queue"},
      {20260605000000, "assistant compactions"},
      {20260605001000, "assistant session links"},
      {20260707000000, "rename provider id to protocol id"},
      {20261225000000, "assistant run error kind"},
  };
  auto rows = recorded();
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(rows[i].version, expected[i].first);
    EXPECT_EQ(rows[i].description, expected[i].second);
    EXPECT_EQ(rows[i].success, 1);
    EXPECT_GE(rows[i].execution_time, 0);
    // The last two members stay empty, as migration_file reads only the version and the
    // description.
    auto file = migration_file({expected[i].first, expected[i].second, {}, {}});
    auto bytes = read_file(file);
    // A missing file reads as empty; stopping here names the file instead of reporting a puzzling
    // checksum mismatch.
    ASSERT_FALSE(bytes.empty()) << file;
    EXPECT_EQ(rows[i].checksum, migration_checksum(bytes));
    EXPECT_EQ(rows[i].checksum.size(), 48u);
  }

  // Masks off the file type bits that stat reports together with the permissions: a regular file's
  // 0100600 becomes 0600.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(root / ".vexa"), 0700u);
  // The -wal and -shm files exist while a connection holds the database open in WAL mode and are
  // normally removed when the last one closes, so this check has to come before `db` is released.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(db_path().string() + suffix), 0600u) << suffix;

  // Opening again applies nothing and leaves the bookkeeping as it was.
  db = fail(ErrorKind::Other, "released");
  auto again = open();
  ASSERT_TRUE(again) << again.error();
  // Compares whole rows, so a migration applied and recorded a second time would show up in its
  // times or in the number of rows.
  EXPECT_EQ(recorded(), rows);
}

// Starts from a database that another program wrote, with rows already in it, and checks that the
// remaining three migrations are added without touching the recorded rows or losing data.
TEST_F(WorkspaceDbOpen, DatabaseStoppedAfterThirdMigrationIsBroughtForwardKeepingItsRows) {
  make_fixture_after(3);
  // These inserts use the schema as it stood after three migrations, so the column is still called
  // provider_id. The double quotes inside values such as '"completed"' are part of the stored
  // text.
  exec(R"(INSERT INTO assistant_sessions VALUES ('s', '"interactive"', NULL, '{}', 1, 1);
          INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, provider_id, model_id, started_at)
            VALUES ('r', 's', '"completed"', '"user_message"', 'c', 'openai', 'm', 5);
          INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, provider_id, model_id, created_at)
            VALUES ('k', 's', '"manual"', '"local_summary"', '"completed"', 'anthropic', 'm', 6);)");
  auto before = recorded();
  ASSERT_EQ(before.size(), 3u);

  auto db = open();
  ASSERT_TRUE(db) << db.error();
  auto after = recorded();
  ASSERT_EQ(after.size(), 6u);
  // The hand-written rows must survive unchanged, down to the execution time of 1000 and the
  // installed_on value that sqlite3 filled in.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i]);
  EXPECT_EQ(after[3].version, 20260605001000);
  EXPECT_EQ(after[4].version, 20260707000000);
  EXPECT_EQ(after[5].version, 20261225000000);
  // The value was stored under provider_id, so reading it as protocol_id shows that the rename
  // carried the data along.
  EXPECT_EQ(strings("SELECT protocol_id FROM assistant_runs"), std::vector<std::string>{"openai"});
  // A run stored before its error had a kind keeps none.
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_runs WHERE error_kind IS NULL"), 1);
  EXPECT_EQ(strings("SELECT protocol_id FROM assistant_compactions"), std::vector<std::string>{"anthropic"});
  // The insert left this column out, so an old row must read 0 here.
  EXPECT_EQ(number("SELECT input_message_count FROM assistant_compactions"), 0);
}

// Each case spoils the bookkeeping of a complete database in one way and expects the next open to
// fail with an exact text, leave the bookkeeping alone and stop before any repair.
TEST_F(WorkspaceDbOpen, BookkeepingThatDisagreesWithTheEmbeddedMigrationsStopsTheOpen) {
  // Where several rows are wrong, the error must name the lowest version. The third case inserts
  // 20990101000000 before 20980101000000 and expects the latter, so insertion order must not
  // decide; the last marks four rows unsuccessful and expects the first of them.
  struct Case {
    const char* change;
    const char* error;
  } cases[] = {
      {"UPDATE schema_migrations SET checksum = X'00' WHERE version = 20260605000000",
       "Workspace DB migration failed: migration 20260605000000 was previously applied but has been modified"},
      {"UPDATE schema_migrations SET checksum = randomblob(48) WHERE version = 20260524000000",
       "Workspace DB migration failed: migration 20260524000000 was previously applied but has been modified"},
      {"INSERT INTO schema_migrations VALUES (20990101000000, 'future', CURRENT_TIMESTAMP, TRUE, X'00', 1);"
       "INSERT INTO schema_migrations VALUES (20980101000000, 'future', CURRENT_TIMESTAMP, TRUE, X'00', 1)",
       "Workspace DB migration failed: migration 20980101000000 was previously applied but is missing in the "
       "resolved migrations"},
      {"UPDATE schema_migrations SET success = FALSE WHERE version >= 20260605000000",
       "Workspace DB migration failed: migration 20260605000000 is partially applied; fix and remove row from "
       "`schema_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Each change stays in the file and would make the next case's first open fail, so every case
    // starts from a new database.
    std::filesystem::remove_all(root);
    ASSERT_TRUE(open());
    exec(c.change);
    // Taken after the change, so the later comparison shows that the refused open neither mended
    // nor added rows.
    auto rows = recorded();
    // Plants a run that a successful open would mark as failed. Finding it still running
    // afterwards proves that the bookkeeping check comes before the repair.
    exec(
        "INSERT INTO assistant_sessions VALUES ('s', '\"interactive\"', NULL, '{}', 1, 1);"
        "INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, "
        "started_at) VALUES ('r', 's', '\"running\"', '\"user_message\"', 'c', 'p', 'm', 5)");
    auto db = open();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text, c.error);
    EXPECT_EQ(recorded(), rows);
    EXPECT_EQ(strings("SELECT status FROM assistant_runs"), std::vector<std::string>{"\"running\""});  // no repair
  }
}

// Blocks the fourth migration, checks how far the open got, then removes the obstacle and opens
// the same file again.
TEST_F(WorkspaceDbOpen, FailingMigrationKeepsEarlierOnesAndIsRetriedAtTheNextOpen) {
  make_fixture_after(3);
  exec("CREATE TABLE assistant_session_links (x)");  // in the way of migration 4
  auto db = open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text,
            "Workspace DB migration failed: while executing migration 20260605001000: table assistant_session_links "
            "already exists");
  // The failed migration must leave no row behind, not even an unsuccessful one, or the next open
  // would refuse the database as partially applied.
  EXPECT_EQ(recorded().size(), 3u);
  // The fifth migration renames this column, so finding the old name shows that nothing ran after
  // the failure.
  EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('assistant_runs') WHERE name = 'provider_id'"), 1);

  exec("DROP TABLE assistant_session_links");
  db = open();
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(recorded().size(), 6u);
}

// Provokes two failures in turn, one while creating the directory and one while connecting, and
// checks that the message tells them apart.
TEST_F(WorkspaceDbOpen, FailuresNameTheStepThatFailed) {
  std::filesystem::create_directories(root);
  // A plain file in the directory's place makes creating the directory fail.
  std::ofstream(root / ".vexa") << "not a directory";
  auto db = open();
  ASSERT_FALSE(db);
  // Only the prefix is compared, since the rest describes the system's own error.
  EXPECT_TRUE(db.error().text.starts_with("Failed to create workspace DB directory: ")) << db.error();

  std::filesystem::remove(root / ".vexa");
  std::filesystem::create_directories(root / ".vexa");
  // A valid SQLite file begins with a fixed header; 4096 bytes of 'x' do not, so SQLite rejects
  // the file when it reads it. The directory is made first because a file stream does not create
  // one.
  std::ofstream(db_path()) << std::string(4096, 'x');
  db = open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text, "Failed to connect to workspace SQLite database: file is not a database");
}

// Checks the constraints in two parts: statements the schema must refuse, then deletes whose
// effects on the referring rows are followed table by table.
TEST_F(WorkspaceDbOpen, SchemaEnforcesReferencesChecksAndCascades) {
  ASSERT_TRUE(open());
  // One connected set of rows: message, run, tool call, queue entry, compaction, link and task all
  // hang on session 's', and the link also on 'p'. Rows that are referred to are inserted before
  // those that refer to them.
  exec(R"(INSERT INTO assistant_sessions VALUES ('s', '"interactive"', NULL, '{}', 1, 1);
          INSERT INTO assistant_sessions VALUES ('p', '"interactive"', NULL, '{}', 1, 1);
          INSERT INTO assistant_messages VALUES ('m', 's', '"user"', '[]', NULL, 1);
          INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, started_at)
            VALUES ('r', 's', '"completed"', '"user_message"', 'c', 'p', 'm', 1);
          INSERT INTO assistant_tool_calls VALUES ('t', 'r', 's', 'fs_read', '{}', '"completed"', NULL, NULL, 1, 2);
          INSERT INTO assistant_message_queue VALUES ('m', 's', 'c', 'delivered', 1, 'r', 2);
          INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, source_from_message_id,
              created_run_id, protocol_id, model_id, created_at)
            VALUES ('k', 's', '"manual"', '"local_summary"', '"completed"', 'm', 'r', 'p', 'm', 1);
          INSERT INTO assistant_session_links VALUES ('s', 'p', 'rotation', 1);
          INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title,
              instructions, status, session_id, created_at, updated_at)
            VALUES ('w', 'a', 'd', 't', 'i', 'queued', 's', 1, 1);)");

  // The first insert names a session that does not exist. The updates store bare words where the
  // compaction columns want the quoted form, such as '"manual"', or use a link kind that is not
  // allowed. An UPDATE can break a check only if it touches a row, so these depend on the
  // compaction and the link inserted above.
  const char* refused[] = {
      "INSERT INTO assistant_messages VALUES ('x', 'nobody', '\"user\"', '[]', NULL, 1)",
      "INSERT INTO assistant_message_queue VALUES ('m2', 's', 'c', 'waiting', 1, NULL, NULL)",
      "UPDATE assistant_compactions SET trigger = 'manual'",
      "UPDATE assistant_compactions SET strategy = 'local_summary'",
      "UPDATE assistant_compactions SET status = 'completed'",
      "UPDATE assistant_session_links SET kind = 'fork'",
  };
  auto db = open();
  ASSERT_TRUE(db);
  for (const char* sql : refused)  // foreign keys are on for pooled connections
    EXPECT_FALSE(db->run_blocking([&](Connection& c) { return c.exec(sql); })) << sql;

  // Deletes go through the pool as well, since SQLite enforces foreign keys per connection and the
  // cascades need them on. The ASSERT_TRUE leaves only the lambda, not the test.
  auto del = [&](const char* sql) { ASSERT_TRUE(db->run_blocking([&](Connection& c) { return c.exec(sql); })); };
  // The order matters: run, message, parent session, then session 's'. Deleting 's' first would
  // take several tables' rows at once and hide which reference did what. Deleting the run removes
  // its tool call, while the queue entry and the compaction stay with their reference set to NULL.
  del("DELETE FROM assistant_runs WHERE id = 'r'");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_tool_calls"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_message_queue WHERE delivered_run_id IS NULL"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_compactions WHERE created_run_id IS NULL"), 1);
  del("DELETE FROM assistant_messages WHERE id = 'm'");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_message_queue"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_compactions WHERE source_from_message_id IS NULL"), 1);
  del("DELETE FROM assistant_sessions WHERE id = 'p'");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_session_links"), 0);
  del("DELETE FROM assistant_sessions WHERE id = 's'");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_compactions"), 0);
  // The task outlives its session and keeps the old id.
  EXPECT_EQ(strings("SELECT session_id FROM workspace_tasks"), std::vector<std::string>{"s"});
}

// Wall clock in milliseconds since the epoch, the same unit as the times the repair stores, so the
// two can be compared directly.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Plants finished and unfinished rows side by side in each table, opens again, and checks every
// row, the log lines, and that the session can take up new work.
TEST_F(WorkspaceDbOpen, RestartRepairFailsWorkLeftRunningAndLeavesTheRest) {
  ASSERT_TRUE(open());
  // Ids mostly name the state a row is in. Queued runs and pending tool calls count as unfinished
  // work, whereas a queued workspace task and a pending queue message do not and must stay as they
  // are. The small times serve as sort keys and cannot be mistaken for the current time.
  exec(R"(INSERT INTO assistant_sessions VALUES ('s', '"interactive"', NULL, '{}', 1, 1);
          INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, error,
              started_at, completed_at) VALUES
            ('queued', 's', '"queued"', '"user_message"', 'c', 'p', 'm', NULL, 1, NULL),
            ('running', 's', '"running"', '"user_message"', 'c', 'p', 'm', 'earlier', 2, NULL),
            ('waiting', 's', '"waiting_for_tool"', '"user_message"', 'c', 'p', 'm', NULL, 3, NULL),
            ('done', 's', '"completed"', '"user_message"', 'c', 'p', 'm', NULL, 4, 40),
            ('failed', 's', '"failed"', '"user_message"', 'c', 'p', 'm', 'boom', 5, 50);
          INSERT INTO assistant_tool_calls VALUES
            ('pending', 'running', 's', 'fs_read', '{}', '"pending"', NULL, NULL, 1, NULL),
            ('running', 'waiting', 's', 'shell', '{}', '"running"', NULL, NULL, 2, NULL),
            ('done', 'done', 's', 'fs_read', '{}', '"completed"', '"ok"', NULL, 3, 30);
          INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title,
              instructions, status, error, created_at, updated_at) VALUES
            ('plain', 'a', 'd', 't', 'i', 'running', NULL, 1, 1),
            ('noted', 'a', 'd', 't', 'i', 'running', 'half done', 1, 1),
            ('waiting', 'a', 'd', 't', 'i', 'queued', NULL, 1, 1);
          INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, protocol_id, model_id,
              created_at, completed_at) VALUES
            ('running', 's', '"automatic"', '"local_summary"', '"running"', 'p', 'm', 1, NULL),
            ('done', 's', '"manual"', '"local_summary"', '"completed"', 'p', 'm', 1, 10);
          INSERT INTO assistant_messages VALUES ('m1', 's', '"user"', '[]', NULL, 1), ('m2', 's', '"user"', '[]', NULL, 2);
          INSERT INTO assistant_message_queue VALUES ('m1', 's', 'c', 'pending', 1, NULL, NULL),
                                                     ('m2', 's', 'c', 'delivered', 2, 'done', 3);)");

  LogCapture logs(kRepairTargets);
  // Taken right around the open, so any time the repair writes must lie between the two values,
  // ends included.
  auto before = now_ms();
  auto db = open();
  auto after = now_ms();
  ASSERT_TRUE(db) << db.error();

  auto in_range = [&](std::int64_t t) { return t >= before && t <= after; };
  auto c = raw();
  // Renders each cell as text so that whole tables can be compared: NULL becomes "NULL", an
  // integer within the open's time span becomes "now", and any other integer is written out, so 40
  // gives "40". The order of the tests matters, as text is read only once null and integer are
  // ruled out.
  auto rows = [&](std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    while (*st->step()) {
      std::vector<std::string> row;
      auto r = st->row();
      for (int i = 0; i < r.column_count(); ++i) {
        if (*r.is_null(i)) row.push_back("NULL");
        else if (auto n = r.int64(i)) row.push_back(in_range(*n) ? "now" : std::to_string(*n));
        else row.push_back(*r.text(i));
      }
      out.push_back(row);
    }
    return out;
  };
  using Rows = std::vector<std::vector<std::string>>;
  const std::string restarted = "App restarted while running";
  // An interrupted run gets the restart text even where it already had an error: 'earlier' on the
  // run 'running' is replaced. Finished runs keep their error and completion time.
  EXPECT_EQ(rows("SELECT id, status, error, completed_at FROM assistant_runs ORDER BY started_at"),
            (Rows{{"queued", "\"failed\"", restarted, "now"},
                  {"running", "\"failed\"", restarted, "now"},
                  {"waiting", "\"failed\"", restarted, "now"},
                  {"done", "\"completed\"", "NULL", "40"},
                  {"failed", "\"failed\"", "boom", "50"}}));
  EXPECT_EQ(rows("SELECT id, status, error, completed_at FROM assistant_tool_calls ORDER BY started_at"),
            (Rows{{"pending", "\"failed\"", restarted, "now"},
                  {"running", "\"failed\"", restarted, "now"},
                  {"done", "\"completed\"", "NULL", "30"}}));
  // Tasks differ from runs here: an error already noted, 'half done', is kept, and only an empty
  // one gets the default text. The last column is 1 when both times were written with the same
  // value, and NULL for the untouched task, which has no completion time.
  EXPECT_EQ(rows("SELECT id, status, error, updated_at, completed_at, updated_at = completed_at FROM workspace_tasks "
                 "ORDER BY id"),
            (Rows{{"noted", "failed", "half done", "now", "now", "1"},
                  {"plain", "failed", "task interrupted by app restart", "now", "now", "1"},
                  {"waiting", "queued", "NULL", "1", "NULL", "NULL"}}));
  EXPECT_EQ(rows("SELECT id, status, error, completed_at FROM assistant_compactions ORDER BY id"),
            (Rows{{"done", "\"completed\"", "NULL", "10"}, {"running", "\"failed\"", restarted, "now"}}));
  EXPECT_EQ(rows("SELECT message_id, status, delivered_run_id, delivered_at FROM assistant_message_queue ORDER BY 1"),
            (Rows{{"m1", "pending", "NULL", "NULL"}, {"m2", "delivered", "done", "3"}}));

  // The counts match the fixture: two running tasks; three runs (queued, running, waiting for a
  // tool) with two tool calls; one compaction. The order of the lines is checked too.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "Marked 2 workspace_tasks as failed (orphaned 'running' state from previous app session)",
                              "Recovered 3 stale runs and 2 stale tool calls from previous session",
                              "Recovered 1 stale compactions from previous session",
                          }));

  // The session is no longer busy, and the next run can take the pending message up.
  EXPECT_EQ(number(R"(SELECT COUNT(*) FROM assistant_runs
                      WHERE status IN ('"queued"', '"running"', '"waiting_for_tool"'))"),
            0);
  // The new run is inserted first because the queue entry refers to it. The update matches only
  // while the message is pending, so the expected count of 1 shows that the repair left it
  // deliverable.
  auto marked = db->run_blocking([](Connection& c) -> Result<std::int64_t> {
    if (auto st = c.exec(R"(INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id,
                              model_id, started_at) VALUES ('next', 's', '"queued"', '"user_message"', 'c', 'p', 'm', 9))");
        !st)
      return fail(st.error());
    auto st =
        c.prepare(R"(UPDATE assistant_message_queue SET status = 'delivered', delivered_run_id = ?, delivered_at = ?
                           WHERE session_id = ? AND message_id = ? AND status = 'pending')");
    if (!st) return fail(st.error());
    st->bind_all("next", 10, "s", "m1");
    return st->execute();
  });
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 1);
}

// A database put at the workspace's place under runs of this process (a copy restored, a
// file replaced): the repair asks what is its own. A run still under way keeps its row, its
// calls and its task; one whose ending waits is stored with the reason it ended with; only
// the rest were left by a process that is gone.
TEST_F(WorkspaceDbOpen, AnOpenUnderRunsOfThisProcessKeepsThemOrStoresHowTheyEnded) {
  ASSERT_TRUE(open());
  // One run for each answer the callback can give, each with an unfinished tool call, so calls can
  // be seen to follow their run. Tasks are tied to their run through run_id.
  exec(R"(INSERT INTO assistant_sessions VALUES ('s', '"interactive"', NULL, '{}', 1, 1);
          INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, error,
              started_at, completed_at) VALUES
            ('going', 's', '"running"', '"workspace_task"', 'c', 'p', 'm', NULL, 1, NULL),
            ('ended', 's', '"waiting_for_tool"', '"user_message"', 'c', 'p', 'm', NULL, 2, NULL),
            ('left', 's', '"queued"', '"user_message"', 'c', 'p', 'm', NULL, 3, NULL);
          INSERT INTO assistant_tool_calls VALUES
            ('c-going', 'going', 's', 'shell', '{}', '"running"', NULL, NULL, 1, NULL),
            ('c-ended', 'ended', 's', 'ask_user', '{}', '"pending"', NULL, NULL, 2, NULL),
            ('c-left', 'left', 's', 'fs_read', '{}', '"running"', NULL, NULL, 3, NULL);
          INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title,
              instructions, status, error, run_id, created_at, updated_at) VALUES
            ('t-going', 'a', 'd', 't', 'i', 'running', NULL, 'going', 1, 1),
            ('t-left', 'a', 'd', 't', 'i', 'running', NULL, 'left', 1, 1);)");
  const std::string reason = "persistence error: database file replaced by another at " + db_path().string();
  // An empty RunOfThisProcess means the run is still under way, one holding a reason means it has
  // ended, and nullopt means this process does not know it. The lambda refers to `reason`, which
  // outlives the open because run_sync waits for it.
  RunsOfThisProcess own = [&](std::string_view id) -> std::optional<RunOfThisProcess> {
    if (id == "going") return RunOfThisProcess{};
    if (id == "ended") return RunOfThisProcess{reason};
    return std::nullopt;
  };
  auto db = run_sync(runtime, rt::blocking([&] { return open_workspace_db_blocking(root, {}, own); }));
  ASSERT_TRUE(db) << db.error();

  using Rows = std::vector<std::string>;
  const std::string restarted = "App restarted while running";
  // In SQL, joining text with NULL gives NULL, so COALESCE turns a missing error into '-' to keep
  // the row's text readable.
  EXPECT_EQ(strings("SELECT id || ' ' || status || ' ' || COALESCE(error, '-') FROM assistant_runs ORDER BY id"),
            (Rows{"ended \"failed\" " + reason, "going \"running\" -", "left \"failed\" " + restarted}));
  EXPECT_EQ(strings("SELECT id || ' ' || status || ' ' || COALESCE(error, '-') FROM assistant_tool_calls ORDER BY id"),
            (Rows{"c-ended \"failed\" " + reason, "c-going \"running\" -", "c-left \"failed\" " + restarted}));
  EXPECT_EQ(strings("SELECT id || ' ' || status FROM workspace_tasks ORDER BY id"),
            (Rows{"t-going running", "t-left failed"}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_runs WHERE id = 'ended' AND completed_at IS NOT NULL"), 1);
}

// The owning run is completed while its two calls are not, so the calls have to be found by their
// own status. The exact list also shows that no line is logged for tasks or compactions when none
// were repaired.
TEST_F(WorkspaceDbOpen, RecoveryLineCountsRunsAndToolCallsEvenWhenOneIsZero) {
  ASSERT_TRUE(open());
  exec(R"(INSERT INTO assistant_sessions VALUES ('s', '"interactive"', NULL, '{}', 1, 1);
          INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, started_at)
            VALUES ('r', 's', '"completed"', '"user_message"', 'c', 'p', 'm', 1);
          INSERT INTO assistant_tool_calls VALUES
            ('a', 'r', 's', 'x', '{}', '"pending"', NULL, NULL, 1, NULL),
            ('b', 'r', 's', 'x', '{}', '"running"', NULL, NULL, 2, NULL);)");
  LogCapture logs(kRepairTargets);
  ASSERT_TRUE(open());
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"Recovered 0 stale runs and 2 stale tool calls from previous session"});
}

// The open reads first whether anything is left running and repairs only then: work left in
// any one of the tables alone is still found.
TEST_F(WorkspaceDbOpen, WorkLeftRunningInAnyOneTableAloneIsRepaired) {
  ASSERT_TRUE(open());
  // The completed run needs no repair; it is there as the parent of the tool call case.
  exec(R"(INSERT INTO assistant_sessions VALUES ('s', '"interactive"', NULL, '{}', 1, 1);
          INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, started_at)
            VALUES ('r', 's', '"completed"', '"user_message"', 'c', 'p', 'm', 1);)");
  // `insert` leaves unfinished work in a single table, and `left` counts the rows still in that
  // state after the open.
  struct Case {
    const char* insert;
    const char* left;
  } cases[] = {
      {R"(INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title,
            instructions, status, created_at, updated_at) VALUES ('t', 'a', 'd', 't', 'i', 'running', 1, 1))",
       "SELECT COUNT(*) FROM workspace_tasks WHERE status = 'running'"},
      {R"(INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id,
            started_at) VALUES ('w', 's', '"waiting_for_tool"', '"user_message"', 'c', 'p', 'm', 2))",
       R"(SELECT COUNT(*) FROM assistant_runs WHERE status = '"waiting_for_tool"')"},
      {R"(INSERT INTO assistant_tool_calls VALUES ('a', 'r', 's', 'x', '{}', '"running"', NULL, NULL, 1, NULL))",
       R"(SELECT COUNT(*) FROM assistant_tool_calls WHERE status = '"running"')"},
      {R"(INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, protocol_id, model_id,
            created_at) VALUES ('k', 's', '"manual"', '"local_summary"', '"running"', 'p', 'm', 1))",
       R"(SELECT COUNT(*) FROM assistant_compactions WHERE status = '"running"')"},
  };
  // The cases share one database. Each open clears what its case planted, so at the next open only
  // the newly inserted row is unfinished, which is what makes every table stand alone.
  for (const auto& c : cases) {
    exec(c.insert);
    ASSERT_TRUE(open()) << c.insert;
    EXPECT_EQ(number(c.left), 0) << c.insert;
  }
}

TEST_F(WorkspaceDbOpen, DifferentWorkspacesOpenAtTheSameTime) {
  std::vector<std::future<Result<WorkspaceDb>>> opens;
  // All six opens are started before any result is awaited, so they can overlap; waiting inside
  // this loop would run them one by one.
  for (int i = 0; i < 6; ++i) opens.push_back(start(runtime, open_workspace_db(dir / fmt::format("w{}", i))));
  std::vector<WorkspaceDb> dbs;
  for (auto& f : opens) {
    auto db = f.get();
    ASSERT_TRUE(db) << db.error();
    // Keeping the handles holds all six databases open together while they are queried below.
    dbs.push_back(std::move(*db));
  }
  for (auto& db : dbs) {
    auto n = db.run_blocking([](Connection& c) -> Result<std::int64_t> {
      auto st = c.prepare("SELECT COUNT(*) FROM schema_migrations");
      if (!st || !*st->step()) return fail(ErrorKind::Other, "query failed");
      return st->row().int64(0);
    });
    // Each workspace must have its own full set of six recorded migrations, however the opens
    // interleaved.
    EXPECT_EQ(*n, 6);
  }
}

}  // namespace
}  // namespace open_test
}  // namespace vexa::db
