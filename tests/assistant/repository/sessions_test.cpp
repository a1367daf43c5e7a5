/*
 * Checks how assistant sessions are stored, listed and linked to each other. Sessions are made
 * through the repository or the fixture, changed by SQL where a test needs a special state such as
 * equal times, an undecodable kind or a loop of links, and then read back. Lookups of unknown ids
 * count as ordinary empty results, while database and decoding failures come back as errors with a
 * prefix naming the operation. The last test removes the tables to check those prefixes, also for
 * some message and run functions.
 */
#include <gmock/gmock.h>

#include "assistant/repository/fixture.hpp"

namespace vexa::assistant::repository {
namespace sessions_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using vexa::testing::LogCapture;

using StoredSessions = Repo;

TEST_F(StoredSessions, InsertLoadUpdateAndTouch) {
  ar::SessionContext ctx;
  ctx.workspace_id = "ws";
  ctx.mcp_server_ids = {"a", "b"};
  auto s = on([&](db::Connection& c) { return insert_assistant_session(c, ar::SessionKind::BackgroundJob, {}, ctx); });
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(s->created_at, s->updated_at);
  // The kind is stored as JSON text with quotes, the title as plain text or NULL.
  EXPECT_EQ(texts("SELECT kind || '|' || COALESCE(title, 'NULL') FROM assistant_sessions"),
            std::vector<std::string>{R"("background_job"|NULL)"});

  auto loaded = on([&](db::Connection& c) { return load_assistant_session(c, s->id); });
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(json::to_compact(**loaded), json::to_compact(*s));

  auto changed = *s;
  changed.title = "renamed";
  // The update stores the time it is given and does not take the current one, which the 42 read
  // back below shows.
  changed.updated_at = 42;
  auto updated = on([&](db::Connection& c) { return update_assistant_session(c, changed); });
  ASSERT_TRUE(updated);
  EXPECT_EQ(number("SELECT updated_at FROM assistant_sessions"), 42);
  EXPECT_EQ(texts("SELECT title FROM assistant_sessions"), std::vector<std::string>{"renamed"});

  ASSERT_TRUE(on([&](db::Connection& c) { return touch_assistant_session(c, s->id); }));
  // Touching does take the current time, so the 42 stored before has to rise to at least the
  // creation time.
  EXPECT_GE(number("SELECT updated_at FROM assistant_sessions"), s->created_at);

  // Ids with no row: nothing, and no error.
  auto none = on([](db::Connection& c) { return load_assistant_session(c, "nope"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(on([](db::Connection& c) { return touch_assistant_session(c, "nope"); }));
  changed.id = "nope";
  // Updating an unknown id is no error either: the session comes back with the id it was given,
  // although there is no such row.
  auto ghost = on([&](db::Connection& c) { return update_assistant_session(c, changed); });
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->id, "nope");
}

// A run's copy of its session may be stale: keeping the CLI session's total changes that
// member of the stored row alone, and only while the row still names that CLI session.
TEST_F(StoredSessions, AKeptCliSessionTotalLeavesTheRowsOtherMembersAsStored) {
  ar::SessionContext ctx;
  ctx.cli_session_id = "thread-1";
  auto s = on([&](db::Connection& c) { return insert_assistant_session(c, ar::SessionKind::Interactive, {}, ctx); });
  ASSERT_TRUE(s) << s.error();
  // From here on s plays the stale copy, while the stored row gets a new title, a server list and
  // a fixed time. The server list sits in the same context as the CLI session's id, so writing a
  // stale context back as a whole would lose it.
  auto changed = *s;
  changed.title = "renamed";
  changed.context.mcp_server_ids = {"m"};
  changed.updated_at = 42;
  ASSERT_TRUE(on([&](db::Connection& c) { return update_assistant_session(c, changed); }));

  const ar::RunUsage total{12, 4, 0, 16};
  auto keep = [&](const std::string& id, const std::string& thread, const ar::RunUsage& u) {
    return on([&](db::Connection& c) { return keep_cli_session_total(c, id, {thread, u}); });
  };
  ASSERT_TRUE(keep(s->id, "thread-1", total));
  // Another CLI session's, or a row that is gone: nothing is written.
  ASSERT_TRUE(keep(s->id, "thread-0", {1}));
  ASSERT_TRUE(keep("nope", "thread-1", total));
  auto loaded = on([&](db::Connection& c) { return load_assistant_session(c, s->id); });
  ASSERT_TRUE(loaded && *loaded);
  // The expected row is the changed one plus the total. It still has the time 42, so keeping a
  // total does not count as touching the session.
  changed.context.cli_session_total = ar::CliSessionTotal{"thread-1", total};
  EXPECT_EQ(json::to_compact(**loaded), json::to_compact(changed));
}

TEST_F(StoredSessions, ListingsKeepInsertionOrderOnTiesAndLeaveTaskSessionsOut) {
  auto a = new_session(), b = new_session(), c = new_session();
  // With equal times the insertion decides, and the session inserted last comes first: c, b, a.
  exec("UPDATE assistant_sessions SET updated_at = 7");
  auto all = on([](db::Connection& conn) { return list_assistant_sessions(conn); });
  ASSERT_TRUE(all);
  EXPECT_THAT(ids_of(*all), ElementsAre(c, b, a));

  // Task t1 is already completed but still keeps b out of the second listing. Task t2 has no
  // session, which matters because in SQL a NOT IN test against a list containing NULL is true for
  // no row, and a query relying on that alone would return an empty listing.
  exec(
      "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title, "
      "instructions, status, session_id, created_at, updated_at) VALUES "
      "('t1', 'x', 'x', 't', 'i', 'completed', '" +
      b + "', 1, 1), ('t2', 'x', 'x', 't', 'i', 'queued', NULL, 1, 1)");
  auto non_task = on([](db::Connection& conn) { return list_non_task_assistant_sessions(conn); });
  ASSERT_TRUE(non_task);
  EXPECT_THAT(ids_of(*non_task), ElementsAre(c, a));
}

TEST_F(StoredSessions, AnUndecodableRowIsSkippedAndLoggedNotTheWholeListing) {
  auto a = new_session(), b = new_session();
  // Without its JSON quotes the kind can no longer be decoded, while the row itself stays in
  // place.
  exec("UPDATE assistant_sessions SET kind = 'interactive' WHERE id = '" + a + "'");
  // Must exist before the listing runs, as it collects the lines logged from then on under this
  // target.
  LogCapture logs({"vexa_lib::assistant::repository"});
  auto all = on([](db::Connection& conn) { return list_assistant_sessions(conn); });
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(ids_of(*all), ElementsAre(b));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], StartsWith("Skipping unreadable session row: Failed to parse session kind: "));
  // Loading that one row still reports why.
  auto one = on([&](db::Connection& conn) { return load_assistant_session(conn, a); });
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().text, StartsWith("Failed to parse session kind: "));
}

// The message counts 2, 3 and 1 differ so that each sum shows which sessions were included: the
// child alone gives 3, with its parent 5.
TEST_F(StoredSessions, ChainCountsFollowParentsAndEndOnACycle) {
  auto parent = new_session(), child = new_session(), lone = new_session();
  for (int i = 0; i < 2; ++i) new_message(parent);
  for (int i = 0; i < 3; ++i) new_message(child);
  new_message(lone);
  // The newer session comes first and the one it continues second; swapped, the counts below would
  // belong to the wrong ends.
  ASSERT_TRUE(on([&](db::Connection& c) { return insert_session_rotation_link(c, child, parent); }));
  EXPECT_EQ(texts("SELECT kind FROM assistant_session_links"), std::vector<std::string>{"rotation"});

  auto count = [&](const std::string& id, bool up) {
    auto n = on([&](db::Connection& c) { return count_session_chain_messages(c, id, up); });
    EXPECT_TRUE(n) << n.error();
    // On failure gives -1, which no expected count equals, rather than reading a value that is not
    // there.
    return n ? *n : -1;
  };
  EXPECT_EQ(count(child, false), 3);
  EXPECT_EQ(count(child, true), 5);
  EXPECT_EQ(count(lone, true), count(lone, false));
  EXPECT_EQ(count("nope", true), 0);

  auto p = on([&](db::Connection& c) { return load_parent_session_id(c, child); });
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, parent);
  auto q = on([&](db::Connection& c) { return load_parent_session_id(c, parent); });
  ASSERT_TRUE(q);
  EXPECT_FALSE(*q);

  // This second link makes the child the parent of its own parent. Following parents must still
  // end and count each session once, so both ends give 2 + 3 = 5.
  exec("INSERT INTO assistant_session_links VALUES ('" + parent + "', '" + child + "', 'rotation', 1)");
  EXPECT_EQ(count(child, true), 5);
  EXPECT_EQ(count(parent, true), 5);
}

// Every operation reports a database failure behind its own prefix.
TEST_F(StoredSessions, DatabaseFailuresCarryTheOperationsPrefix) {
  // Made while the tables still exist, so that the calls below get the id of a session that was
  // really stored.
  auto s = new_session();
  exec(
      "DROP TABLE assistant_session_links; DROP TABLE assistant_message_queue; DROP TABLE assistant_compactions; "
      "DROP TABLE assistant_tool_calls; DROP TABLE assistant_runs; DROP TABLE assistant_messages; "
      "DROP TABLE workspace_tasks; DROP TABLE assistant_sessions;");
  ar::AssistantSession session;
  session.id = s;
  struct Case {
    std::string prefix;
    Status status;
  };
  // Drops the value and keeps only the error, so that results of different types fit into one
  // table. Calls that already return a plain status go in without it.
  auto st = [](const auto& r) { return r ? Status{} : Status(std::unexpect, r.error()); };
  // All the operations run while this table is being built; the loop afterwards only looks at the
  // outcomes.
  const Case cases[] = {
      {"Failed to load assistant session: ", st(on([&](db::Connection& c) { return load_assistant_session(c, s); }))},
      {"Failed to list assistant sessions: ", st(on([](db::Connection& c) { return list_assistant_sessions(c); }))},
      {"Failed to list non-task assistant sessions: ",
       st(on([](db::Connection& c) { return list_non_task_assistant_sessions(c); }))},
      {"Failed to create assistant session: ",
       st(on([](db::Connection& c) { return insert_assistant_session(c, ar::SessionKind::Interactive, {}, {}); }))},
      {"Failed to update assistant session: ",
       st(on([&](db::Connection& c) { return update_assistant_session(c, session); }))},
      {"Failed to update assistant session timestamp: ",
       on([&](db::Connection& c) { return touch_assistant_session(c, s); })},
      {"Failed to load assistant session parent: ",
       st(on([&](db::Connection& c) { return load_parent_session_id(c, s); }))},
      {"Failed to create assistant session rotation link: ",
       on([&](db::Connection& c) { return insert_session_rotation_link(c, s, s); })},
      {"Failed to count assistant messages: ",
       st(on([&](db::Connection& c) { return count_session_chain_messages(c, s, true); }))},
      {"Failed to load assistant messages: ", st(on([&](db::Connection& c) { return list_assistant_messages(c, s); }))},
      {"Failed to list assistant runs: ", st(on([&](db::Connection& c) { return list_assistant_runs(c, s); }))},
      {"Failed to check for active runs: ",
       st(on([&](db::Connection& c) { return count_active_assistant_runs(c, s); }))},
      {"Failed to load assistant run: ", st(on([&](db::Connection& c) { return load_assistant_run(c, s); }))},
  };
  for (const auto& c : cases) {
    // Has to stop the test on a success, because the next line reads an error that would not exist
    // then.
    ASSERT_FALSE(c.status) << c.prefix;
    // SQLite's own message must follow the prefix directly, which shows that the call failed on
    // the missing table and for no other reason.
    EXPECT_THAT(c.status.error().text, StartsWith(c.prefix + "no such table"));
  }
}

}  // namespace
}  // namespace sessions_test
}  // namespace vexa::assistant::repository
