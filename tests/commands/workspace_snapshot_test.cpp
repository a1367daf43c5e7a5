/*
 * Checks what workspace_get_snapshot gathers into one answer: the configuration, session data and
 * tasks from the workspace's database, files on disk and the schedule table. The tests put data
 * straight into those sources, mostly past the commands, and then compare the JSON. converse()
 * supplies the session data and hands back the ids it made, so that order and identity can be
 * checked and not just counts. The options that leave out messages or files are tried on the same
 * data as the full answer.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/scheduler/schedule_table.hpp"
#include "assistant/repository/messages.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/repository/tool_calls.hpp"
#include "commands/workspace_fixture.hpp"
#include "db/transaction.hpp"
#include "util/time.hpp"

namespace vexa {
namespace workspace_snapshot_test {
namespace {
namespace fs = std::filesystem;
namespace ar = assistant::records;
namespace repo = assistant::repository;
using testing::WorkspaceApp;

// `options` is raw JSON and is left out when empty. For id "w" and {"includeFiles":false} the body
// is {"workspaceId":"w","options":{"includeFiles":false}}.
std::string ws_body(const std::string& id, const std::string& options = "") {
  return R"({"workspaceId":")" + id + "\"" + (options.empty() ? "" : R"(,"options":)" + options) + "}";
}

// The workspace session with `n` user messages (one queued), a run and a tool call.
struct Conversation {
  std::string session_id;
  // In the order of insertion, which is the order the snapshot must show. The last one is also the
  // queued message.
  std::vector<std::string> message_ids;
  std::string run_id;
};
// Needs n of at least 1, because the last message is the one queued. The session is made through
// the command first, since the rows inserted below refer to its id. A failed step returns early,
// before the commit, and with_db() turns it into an exception.
Conversation converse(WorkspaceApp& app, const std::string& ws, int n) {
  Conversation out;
  out.session_id =
      app.call_json("workspace_get_or_create_session", R"({"workspaceId":")" + ws + R"("})")["session"]["id"];
  app.with_db(ws, [&](db::Connection& c) -> Result<bool> {
    // One transaction around all inserts, so 10,000 messages cost one commit instead of one each.
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(tx.error());
    // Roles alternate, starting with the user: even numbers are user messages, odd ones the
    // assistant's.
    for (int i = 0; i < n; ++i) {
      auto m =
          repo::insert_assistant_message(c, out.session_id, i % 2 ? ar::MessageRole::Assistant : ar::MessageRole::User,
                                         {ar::TextPart{"message " + std::to_string(i)}}, std::nullopt);
      if (!m) return fail(m.error());
      out.message_ids.push_back(m->id);
    }
    repo::NewRun run;
    run.session_id = out.session_id;
    run.status = ar::RunStatus::Completed;
    run.connection_id = "c";
    run.protocol_id = "openai-compatible";
    run.model_id = "m";
    auto r = repo::insert_assistant_run(c, run);
    if (!r) return fail(r.error());
    out.run_id = r->id;
    // Comes after the run because it needs the run's id.
    auto call = repo::insert_assistant_tool_call(c, "call_1", r->id, out.session_id, "fs_read", {{"path", "a"}},
                                                 ar::ToolCallStatus::Completed);
    if (!call) return fail(call.error());
    // The queue row is written with plain SQL; its ids are pasted in, which works as long as they
    // hold no quotes.
    if (auto st =
            c.exec("INSERT INTO assistant_message_queue (message_id, session_id, connection_id, status, queued_at) "
                   "VALUES ('" +
                   out.message_ids.back() + "', '" + out.session_id + "', 'c', 'pending', 1)");
        !st)
      return fail(st.error());
    if (auto st = tx->commit(); !st) return fail(st.error());
    return true;
  });
  return out;
}

TEST(WorkspaceSnapshot, ShowsTheSessionWithItsMessagesRunsAndQueue) {
  WorkspaceApp app;
  app.add_connection("A", true, "Alpha");
  app.add_connection("B", true, "Beta");
  std::string id = app.create(R"({"title":"Snap"})");
  // The agent names only B, though A was added first. The snapshot must list B ahead of A, so the
  // agent's choice leads and the other enabled connection follows.
  app.edit(id, [](config::WorkspaceConfig& c) { c.agents[0].provider_connection_ids = {"B"}; });
  auto conv = converse(app, id, 5);

  auto snap = app.call_json("workspace_get_snapshot", ws_body(id));
  EXPECT_EQ(snap["workspaceId"], id);
  EXPECT_EQ(snap["kind"], "general");
  EXPECT_EQ(snap["title"], "Snap");
  EXPECT_EQ(snap["rootPath"], app.root_of(id).string());
  EXPECT_EQ(snap["providerConnectionIds"], nlohmann::json({"B", "A"}));
  EXPECT_EQ(snap["providerConnectionNames"], nlohmann::json({"Beta", "Alpha"}));
  ASSERT_EQ(snap["assignedAgents"].size(), 1u);
  EXPECT_EQ(snap["defaultWorkspaceAgentId"], snap["assignedAgents"][0]["id"]);
  EXPECT_EQ(snap["session"]["id"], conv.session_id);
  ASSERT_EQ(snap["messages"].size(), 5u);
  // Compares ids one by one, so a wrong order fails even when the count is right.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(snap["messages"][i]["id"], conv.message_ids[i]);
  EXPECT_EQ(snap["messages"][1]["role"], "assistant");
  EXPECT_EQ(snap["messages"][2]["content"][0]["text"], "message 2");
  ASSERT_EQ(snap["runs"].size(), 1u);
  EXPECT_EQ(snap["runs"][0]["id"], conv.run_id);
  ASSERT_EQ(snap["toolCalls"].size(), 1u);
  EXPECT_EQ(snap["toolCalls"][0]["toolName"], "fs_read");
  EXPECT_EQ(snap["queuedMessageIds"], nlohmann::json({conv.message_ids.back()}));
  EXPECT_EQ(snap["artifacts"], nlohmann::json::array());
  EXPECT_FALSE(snap["scheduleEnabled"].get<bool>());
  EXPECT_FALSE(snap.contains("nextRunInSeconds"));

  // Without the session payload: runs and the queue, no messages or tool calls.
  auto light = app.call_json("workspace_get_snapshot", ws_body(id, R"({"includeSessionPayload":false})"));
  EXPECT_TRUE(light["messages"].empty());
  EXPECT_TRUE(light["toolCalls"].empty());
  EXPECT_EQ(light["runs"].size(), 1u);
  EXPECT_EQ(light["queuedMessageIds"].size(), 1u);
}

TEST(WorkspaceSnapshot, WithoutASessionAndWithoutFiles) {
  WorkspaceApp app;
  std::string id = app.create();
  // Neither stream creates folders, so the second write relies on workspace_create having made
  // .vexa/memory/journal.
  std::ofstream(app.root_of(id) / "report.md") << "r";
  std::ofstream(app.root_of(id) / ".vexa/memory/journal/day.md") << "notes";

  auto snap = app.call_json("workspace_get_snapshot", "{}");
  EXPECT_EQ(snap["workspaceId"], id);
  // Asking for a snapshot does not create a session; the key is missing and the lists that depend
  // on it are empty.
  EXPECT_FALSE(snap.contains("session"));
  EXPECT_TRUE(snap["messages"].empty());
  EXPECT_TRUE(snap["runs"].empty());
  EXPECT_TRUE(snap["queuedMessageIds"].empty());
  ASSERT_EQ(snap["memories"].size(), 1u);
  EXPECT_EQ(snap["memories"][0]["path"], ".vexa/memory/journal/day.md");
  EXPECT_EQ(snap["memories"][0]["viewer"], "markdown");
  EXPECT_EQ(snap["artifactCount"], 1);  // report.md; .vexa is skipped
  EXPECT_FALSE(snap["artifactCountCapped"].get<bool>());
  EXPECT_GT(snap["artifactLatestModifiedAt"].get<std::int64_t>(), 0);

  // Both files are still there. Empty and zero here mean that files were not looked at, not that
  // there are none.
  auto bare = app.call_json("workspace_get_snapshot", ws_body(id, R"({"includeFiles":false})"));
  EXPECT_TRUE(bare["memories"].empty());
  EXPECT_EQ(bare["artifactCount"], 0);
  EXPECT_EQ(bare["artifactLatestModifiedAt"], 0);

  EXPECT_EQ(app.call_error("workspace_get_snapshot", ws_body("nope")), "Workspace not found: nope");
}

// Sixty tasks with updated_at = i / 2 and created_at = i % 2, so tasks come in pairs with the same
// update time and the creation time decides within a pair. Newest first, that is t59, t58 and so
// on; the fifty kept end at t10.
TEST(WorkspaceSnapshot, TasksAreTheFiftyLatestWithDisplayNames) {
  WorkspaceApp app;
  std::string id = app.create();
  auto cfg = app.config_of(id);
  std::string manager = cfg.default_agent_id;
  for (int i = 0; i < 60; ++i) {
    // The two newest tasks each carry one id that matches no agent: t59 its creator, t58 its
    // assignee. The creator already has its SQL quotes, while the assignee gets them in the
    // statement.
    std::string creator = i == 59 ? "'gone'" : "'" + manager + "'";
    std::string assignee = i == 58 ? "deleted" : manager;
    app.exec(id,
             "INSERT INTO workspace_tasks (id, created_by_workspace_agent_id, assigned_to_workspace_agent_id, "
             "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) VALUES ('t" +
                 std::to_string(i) + "', " + creator + ", '" + assignee + "', 'definition', 'T', 'I', 'queued', " +
                 std::to_string(i % 2) + ", " + std::to_string(i / 2) + ")");
  }
  auto tasks = app.call_json("workspace_get_snapshot", ws_body(id))["tasks"];
  ASSERT_EQ(tasks.size(), 50u);
  EXPECT_EQ(tasks[0]["id"], "t59");  // updated 29, created 1
  EXPECT_EQ(tasks[1]["id"], "t58");  // updated 29, created 0
  EXPECT_EQ(tasks[49]["id"], "t10");
  EXPECT_EQ(tasks[0]["workspaceId"], id);
  // An unknown creator leaves the name out, whereas an unknown assignee, as in t58, falls back to
  // the task's agent definition id.
  EXPECT_FALSE(tasks[0].contains("createdByDisplayName"));
  EXPECT_EQ(tasks[0]["assignedAgentDisplayName"], "Main");
  EXPECT_EQ(tasks[1]["createdByDisplayName"], "Main");
  EXPECT_EQ(tasks[1]["assignedAgentDisplayName"], "definition");
  EXPECT_EQ(tasks[1]["status"], "queued");
}

// Takes one schedule through paused, running without a planned run, running with one, and switched
// off. The steps build on each other, as each edit changes the configuration the previous one
// left.
TEST(WorkspaceSnapshot, ScheduleStates) {
  WorkspaceApp app;
  std::string id = app.create();
  std::string agent = app.config_of(id).default_agent_id;
  app.edit(id, [](config::WorkspaceConfig& c) {
    c.schedule.enabled = true;
    c.schedule.paused = true;
    c.schedule.kind = config::CronSchedule{"0 9 * * *", "UTC"};
  });
  auto paused = app.call_json("workspace_get_snapshot", ws_body(id, R"({"includeFiles":false})"));
  EXPECT_TRUE(paused["scheduleEnabled"].get<bool>());
  EXPECT_TRUE(paused["schedulePaused"].get<bool>());
  EXPECT_EQ(paused["scheduleKind"]["type"], "cron");
  EXPECT_FALSE(paused.contains("nextRunInSeconds"));

  app.edit(id, [](config::WorkspaceConfig& c) { c.schedule.paused = false; });
  // Holds for a missing key as well as for null, since [] on a non-const JSON object adds a null
  // for a key it lacks.
  EXPECT_FALSE(app.call_json("workspace_get_snapshot", ws_body(id))["nextRunInSeconds"].is_number());
  {
    // Fills the table by hand: the agent is registered, then its instance is made, and only then
    // is there a key to set the next run for.
    auto& table = *app.state().schedule_table;
    table.registered_agents[agent] = {agent, "Manager"};
    auto key = agents::ensure_schedule_instance(table, agent, "", "");
    agents::set_schedule_next_run(table, *key, 1);
  }
  // The planned time of 1 comes back as 0 seconds, not as a negative number.
  EXPECT_EQ(app.call_json("workspace_get_snapshot", ws_body(id))["nextRunInSeconds"], 0);

  // The cron entry stays in the configuration, but a disabled schedule is shown without its kind.
  app.edit(id, [](config::WorkspaceConfig& c) { c.schedule.enabled = false; });
  auto off = app.call_json("workspace_get_snapshot", ws_body(id));
  EXPECT_FALSE(off["scheduleEnabled"].get<bool>());
  EXPECT_FALSE(off["schedulePaused"].get<bool>());
  EXPECT_FALSE(off.contains("scheduleKind"));
}

TEST(WorkspaceSnapshot, TenThousandMessagesComeBackInOrder) {
  WorkspaceApp app;
  std::string id = app.create();
  auto conv = converse(app, id, 10'000);
  auto snap = app.call_json("workspace_get_snapshot", ws_body(id));
  ASSERT_EQ(snap["messages"].size(), 10'000u);
  // Samples every 997th message, from 0 to 9970, instead of comparing all of them; the last one is
  // checked separately below. The size assertion has to come first, because these indexes rely on
  // it.
  for (std::size_t i = 0; i < 10'000; i += 997) EXPECT_EQ(snap["messages"][i]["id"], conv.message_ids[i]) << i;
  EXPECT_EQ(snap["messages"][9'999]["id"], conv.message_ids.back());
  EXPECT_EQ(snap["messages"][9'999]["content"][0]["text"], "message 9999");
}

}  // namespace
}  // namespace workspace_snapshot_test
}  // namespace vexa
