/*
 * Checks the workspace list against real databases: a test creates workspaces in a WorkspaceApp,
 * changes them through repository calls, raw SQL or config edits, and compares the list as parsed
 * JSON. An item joins two sources, the config for title, schedule, flags and order, and the
 * workspace's own database for message and task counts. Tests mostly call the service through
 * list_of and hand it the next runs; the workspace_list command takes them from the scheduler's
 * table instead. The last tests stretch the pool's idle timeout and close connections by hand, so
 * that an answer kept in memory can be told from a new read of the file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/scheduler/schedule_table.hpp"
#include "assistant/repository/messages.hpp"
#include "assistant/repository/sessions.hpp"
#include "commands/workspace_fixture.hpp"
#include "db/open.hpp"
#include "db/pool.hpp"
#include "json/codec.hpp"
#include "util/time.hpp"
#include "workspace/list.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa {
namespace list_test {
namespace {
namespace fs = std::filesystem;
namespace ar = assistant::records;
namespace repo = assistant::repository;
using testing::WorkspaceApp;

// A session of workspace `ws` whose context names `agent`, with `messages` messages.
std::string add_session(WorkspaceApp& app, const std::string& in, const std::string& agent, const std::string& ws,
                        int messages) {
  // The row goes into the database of `in`, while `ws` is only written into the session's context,
  // so a test can store a session that names a foreign workspace. An insert error leaves the
  // lambda through fail, and with_db hands back the bare id.
  return app.with_db(in, [&](db::Connection& c) -> Result<std::string> {
    ar::SessionContext ctx;
    ctx.automation_id = agent;
    ctx.workspace_id = ws;
    auto s = repo::insert_assistant_session(c, ar::SessionKind::Interactive, "t", ctx);
    if (!s) return fail(s.error());
    for (int i = 0; i < messages; ++i)
      if (auto m = repo::insert_assistant_message(c, s->id, ar::MessageRole::User, {ar::TextPart{"m"}}, std::nullopt);
          !m)
        return fail(m.error());
    return s->id;
  });
}

// The extra columns and values are spliced into the SQL as they are: both must begin with a comma,
// match in number, and carry their own quotes around text.
void add_task(WorkspaceApp& app, const std::string& ws, const std::string& id, const std::string& status,
              std::int64_t updated_at, const std::string& extra_columns = "", const std::string& extra_values = "") {
  app.exec(ws,
           "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title, "
           "instructions, status, created_at, updated_at" +
               extra_columns + ") VALUES ('" + id + "', 'a', 'a', 'Task " + id + "', 'do', '" + status + "', 1, " +
               std::to_string(updated_at) + extra_values + ")");
}

// The service's list, as the page reads it.
nlohmann::json list_of(WorkspaceApp& app, workspace::NextRunsByAgent next = {}) {
  // Serializing and parsing again makes the tests see the member names the page gets, and lets
  // them tell a member left out from one that is null.
  auto items =
      testing::run_sync(app.runtime(), workspace::list_workspaces(app.state().workspace_registry, std::move(next)));
  return nlohmann::json::parse(json::to_compact(items));
}

// A missing id records a failure but does not stop the test; the caller goes on with a null value.
nlohmann::json item_of(const nlohmann::json& list, const std::string& id) {
  for (const auto& i : list)
    if (i["id"] == id) return i;
  ADD_FAILURE() << "no item " << id;
  return {};
}

TEST(WorkspaceList, EmptyWithoutWorkspaces) {
  WorkspaceApp app;
  EXPECT_EQ(list_of(app), nlohmann::json::array());
  EXPECT_EQ(app.call("workspace_list").json, "[]");
}

TEST(WorkspaceList, CountsTheWorkspaceSessionAndTasksNeedingAttention) {
  WorkspaceApp app;
  std::string id = app.create(R"({"title":"Main"})");
  std::string quiet = app.create(R"({"title":"Quiet"})");
  std::string manager = app.config_of(id).default_agent_id;

  // The message counts 3, 5 and 7 differ so that a wrong sum shows its cause: 8 would include the
  // foreign session, 10 the task's session, 15 both.
  add_session(app, id, manager, id, 3);
  add_session(app, id, manager, "another-workspace", 5);  // not this workspace's session
  // Same agent and workspace as the first session; only the session_id of the task added below
  // marks it as a task's session.
  std::string task_session = add_session(app, id, manager, id, 7);
  std::int64_t now = now_ms();
  // Seven days of 86,400,000 ms each: a task needing attention does not drop out with age.
  add_task(app, id, "week-old-blocked", "blocked", now - 7 * 86'400'000);
  add_task(app, id, "fresh-failed", "failed", now - 60'000, ", error, result_summary, session_id",
           ", 'it broke', 'summary', '" + task_session + "'");
  // Either timestamp alone takes a task out of the counts. Both rows carry the newest updated_at,
  // so they would also show up as the latest attention task if they were still counted.
  add_task(app, id, "acknowledged", "blocked", now, ", attention_acknowledged_at", ", 5");
  add_task(app, id, "answered", "failed", now, ", user_response_at", ", 5");
  add_task(app, id, "running", "running", now);

  auto list = list_of(app);
  ASSERT_EQ(list.size(), 2u);
  auto main = item_of(list, id);
  EXPECT_EQ(main["kind"], "general");
  EXPECT_EQ(main["title"], "Main");
  EXPECT_TRUE(main["enabled"].get<bool>());
  EXPECT_EQ(main["messageCount"], 3);  // the task's session (7) and the foreign one (5) do not count
  EXPECT_EQ(main["runningTaskCount"], 1);
  // Two rows are blocked and two failed, but one of each is acknowledged or answered, which leaves
  // 1 + 1 = 2 needing attention. The running task is not among them.
  EXPECT_EQ(main["blockedTaskCount"], 1);
  EXPECT_EQ(main["failedTaskCount"], 1);
  EXPECT_EQ(main["attentionTaskCount"], 2);
  // A blocked task goes before a failed one, even though the failed one was updated a week later.
  EXPECT_EQ(main["latestAttentionTaskId"], "week-old-blocked");
  EXPECT_EQ(main["latestAttentionTaskStatus"], "blocked");
  // This task has neither an error nor a result summary, so the member is left out rather than
  // sent as null.
  EXPECT_FALSE(main.contains("latestAttentionTaskSummary"));
  EXPECT_FALSE(main["unread"].get<bool>());
  EXPECT_FALSE(main["starred"].get<bool>());

  auto q = item_of(list, quiet);
  // Without sessions or tasks the counts are still present as zero; only the members describing a
  // latest task are absent.
  EXPECT_EQ(q["messageCount"], 0);
  EXPECT_EQ(q["attentionTaskCount"], 0);
  EXPECT_FALSE(q.contains("latestAttentionTaskId"));

  // The failed task alone: its error is the summary; without an error, its result summary.
  app.exec(id, "DELETE FROM workspace_tasks WHERE id = 'week-old-blocked'");
  main = item_of(list_of(app), id);
  EXPECT_EQ(main["latestAttentionTaskId"], "fresh-failed");
  EXPECT_EQ(main["latestAttentionTaskSummary"], "it broke");
  EXPECT_EQ(main["latestAttentionTaskUpdatedAt"], now - 60'000);
  app.exec(id, "UPDATE workspace_tasks SET error = NULL WHERE id = 'fresh-failed'");
  EXPECT_EQ(item_of(list_of(app), id)["latestAttentionTaskSummary"], "summary");
}

TEST(WorkspaceList, ScheduleFlagsUnreadStarredAndOrder) {
  WorkspaceApp app;
  std::string a = app.create(), b = app.create(), c = app.create();
  std::string agent_a = app.config_of(a).default_agent_id;
  // The run completed at 20, after the last opening at 10, which makes this workspace unread. The
  // updated_at values 3000, 2000 and 1000 set the order a, b, c.
  app.edit(a, [](config::WorkspaceConfig& w) {
    w.schedule.enabled = true;
    w.schedule.kind = config::IntervalSchedule{15};
    w.updated_at = 3'000;
    w.last_run_completed_at = 20;
    w.last_opened_at = 10;
  });
  // Completion and opening both at 10 count as read, so the comparison is strict. The star does
  // not lift b above a.
  app.edit(b, [](config::WorkspaceConfig& w) {
    w.schedule.enabled = true;
    w.schedule.paused = true;
    w.updated_at = 2'000;
    w.starred_at = 5;
    w.last_run_completed_at = 10;
    w.last_opened_at = 10;
  });
  app.edit(c, [](config::WorkspaceConfig& w) {
    w.schedule.paused = true;  // paused but not enabled
    w.updated_at = 1'000;
  });
  // Only an enabled schedule that is not paused shows its next run.
  workspace::NextRunsByAgent next;
  // Every agent gets a next run, so a missing nextRunInSeconds below comes from the state of the
  // schedule and not from a gap in this map.
  for (const auto& id : {a, b, c}) next[app.config_of(id).default_agent_id] = 90;

  auto listed = list_of(app, next);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], a);
  EXPECT_EQ(listed[1]["id"], b);
  EXPECT_EQ(listed[2]["id"], c);

  EXPECT_TRUE(listed[0]["scheduleEnabled"].get<bool>());
  EXPECT_EQ(listed[0]["scheduleKind"], nlohmann::json({{"type", "interval"}, {"intervalMinutes", 15}}));
  EXPECT_EQ(listed[0]["nextRunInSeconds"], 90);
  EXPECT_TRUE(listed[0]["unread"].get<bool>());

  EXPECT_TRUE(listed[1]["schedulePaused"].get<bool>());
  // A paused schedule still shows its kind, here the config's default since the edit set none; one
  // that is not enabled shows no kind.
  EXPECT_TRUE(listed[1].contains("scheduleKind"));
  EXPECT_FALSE(listed[1].contains("nextRunInSeconds"));
  EXPECT_TRUE(listed[1]["starred"].get<bool>());
  EXPECT_FALSE(listed[1]["unread"].get<bool>());

  EXPECT_FALSE(listed[2]["scheduleEnabled"].get<bool>());
  EXPECT_TRUE(listed[2]["schedulePaused"].get<bool>());
  EXPECT_FALSE(listed[2].contains("scheduleKind"));
  EXPECT_FALSE(listed[2].contains("nextRunInSeconds"));

  // The command reads the next runs from the scheduler's table; an overdue run is due now.
  auto& table = *app.state().schedule_table;
  table.registered_agents[agent_a] = {agent_a, "Manager"};
  auto key = agents::ensure_schedule_instance(table, agent_a, "", "");
  // The extra 500 ms absorb the time until the command runs. If 600 ms pass, 89,900 ms remain,
  // which is 89 whole seconds and still accepted.
  agents::set_schedule_next_run(table, *key, now_ms() + 90'500);
  auto first = app.call_json("workspace_list")[0];
  EXPECT_GE(first["nextRunInSeconds"].get<int>(), 89);
  EXPECT_LE(first["nextRunInSeconds"].get<int>(), 90);
  // One millisecond after the epoch is long past, and the result is held at 0 instead of going
  // negative.
  agents::set_schedule_next_run(table, agents::schedule_instance_id(agent_a), 1);
  EXPECT_EQ(app.call_json("workspace_list")[0]["nextRunInSeconds"], 0);
}

TEST(WorkspaceList, AnUnreadableDatabaseDoesNotHideTheOtherWorkspaces) {
  WorkspaceApp app;
  std::string good = app.create(), broken = app.create();
  // The registry lets go of its database before the files are replaced; a connection left open
  // could go on reading the removed file.
  drop_workspace_db(*app.state().workspace_registry, broken);
  fs::path file = app.root_of(broken) / ".vexa/data.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // list tries to open it as a database.
  std::ofstream(file) << "this is not a database, just text long enough to fill a header page.....";

  auto list = list_of(app);
  ASSERT_EQ(list.size(), 2u);
  auto b = item_of(list, broken);
  // The workspace stays in the list with zero counts, since its title and flags come from the
  // config.
  EXPECT_EQ(b["messageCount"], 0);
  EXPECT_EQ(b["attentionTaskCount"], 0);
  EXPECT_EQ(item_of(list, good)["title"], "New Workspace");
}

TEST(WorkspaceList, TwoHundredWorkspacesAreListedNewestFirst) {
  WorkspaceApp app;
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(app.create());
  // Distinct times make the order certain: ids[199] gets 1199 and comes first, ids[0] gets 1000
  // and comes last.
  for (int i = 0; i < 200; ++i) app.edit(ids[i], [&](config::WorkspaceConfig& w) { w.updated_at = 1'000 + i; });
  std::string manager = app.config_of(ids[7]).default_agent_id;
  add_session(app, ids[7], manager, ids[7], 4);

  auto list = list_of(app);
  ASSERT_EQ(list.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i]["id"], ids[199 - i]) << i;
  EXPECT_EQ(item_of(list, ids[7])["messageCount"], 4);
}

// The databases opened meanwhile close only when the test closes them.
struct LongIdlePeriod {
  // Must be declared before the WorkspaceApp, so that the hour applies when databases open and the
  // normal timeout returns only after the app is gone.
  LongIdlePeriod() { db::set_workspace_idle_timeout(std::chrono::hours(1)); }
  ~LongIdlePeriod() { db::set_workspace_idle_timeout(db::kWorkspaceIdleTimeout); }
};
// Passing a time two hours ahead puts idle connections past the one-hour limit without waiting.
void close_idle_connections() { db::reap_idle_connections(db::Clock::now() + std::chrono::hours(2)); }

// What the list read of a workspace is kept until its database is written to: after the
// idle close the list opens none again, and a write, or another default agent, shows at the
// next list.
TEST(WorkspaceList, AfterTheIdleCloseOnlyTheDatabasesWrittenToAreReadAgain) {
  LongIdlePeriod idle;
  WorkspaceApp app;
  std::vector<std::string> ids{app.create(), app.create(), app.create()};
  std::string manager = app.config_of(ids[0]).default_agent_id;
  add_session(app, ids[0], manager, ids[0], 2);
  add_task(app, ids[1], "t1", "blocked", 10);
  auto first = list_of(app);
  EXPECT_EQ(item_of(first, ids[0])["messageCount"], 2);

  close_idle_connections();
  // Counts the pool's open connections; asking for it opens none, or the zero checks below could
  // not hold.
  auto open = [&](const std::string& id) { return app.db_of(id).pool().stats().open; };
  EXPECT_EQ(list_of(app), first);
  for (const auto& id : ids) EXPECT_EQ(open(id), 0u) << id;

  // The write changes only this workspace's database. t1 stays the latest attention task although
  // t2 is newer, because blocked goes before failed.
  add_task(app, ids[1], "t2", "failed", 20);
  auto after = item_of(list_of(app), ids[1]);
  EXPECT_EQ(after["attentionTaskCount"], 2);
  EXPECT_EQ(after["latestAttentionTaskId"], "t1");
  EXPECT_EQ(open(ids[0]), 0u);
  EXPECT_EQ(open(ids[2]), 0u);

  // Only the config changes here, not the database, so counts kept for the former default agent
  // must not be reused: the new agent has no session.
  app.edit(ids[0], [](config::WorkspaceConfig& c) { c.default_agent_id = "another-agent"; });
  EXPECT_EQ(item_of(list_of(app), ids[0])["messageCount"], 0);
}

// A copy put back at a workspace's place is listed as it is, not as the file it replaced.
TEST(WorkspaceList, ADatabaseRestoredFromACopyIsListedAsTheCopyIs) {
  LongIdlePeriod idle;
  WorkspaceApp app;
  std::string id = app.create();
  add_task(app, id, "t1", "blocked", 10);
  close_idle_connections();  // the file holds every write
  fs::path file = app.root_of(id) / ".vexa/data.sqlite";
  fs::copy_file(file, app.dir() / "copy.sqlite");
  // Goes into the original only; the list that follows reads two tasks, which the restored file
  // must not inherit.
  add_task(app, id, "t2", "blocked", 20);
  EXPECT_EQ(item_of(list_of(app), id)["blockedTaskCount"], 2);

  close_idle_connections();
  // Replaces the file in one step while no connection is open, leaving a database that holds t1
  // alone.
  fs::rename(app.dir() / "copy.sqlite", file);
  auto item = item_of(list_of(app), id);
  EXPECT_EQ(item["blockedTaskCount"], 1);
  EXPECT_EQ(item["latestAttentionTaskId"], "t1");
}

}  // namespace
}  // namespace list_test
}  // namespace vexa
