// The agent runner against a real workspace, the run owner and the stand-in model, with
// the schedule table on a fake clock so due times are set, not waited for.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "agents/runner/agent_runner.hpp"
#include "agents/scheduler/schedule.hpp"
#include "assistant/repository/runs.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "commands/assistant_fixture.hpp"
#include "support/run_sync.hpp"
#include "util/time.hpp"

namespace vexa::testing {
namespace agent_runner_test {
namespace {

class RunnerApp : public AssistantApp {
 public:
  RunnerApp() {
    add_model_connection("c1");
    workspace = create();
    agent = config_of(workspace).default_agent_id;
    edit(workspace, [](config::WorkspaceConfig& c) {
      for (auto& a : c.agents) a.provider_connection_ids = {"c1"};
    });
    auto& table = *state().schedule_table;
    table.clock = {[this] { return mono; }, [this] { return wall; }};
    runner = std::make_shared<agents::AgentRunner>(agents::AgentRunner{state(), state().schedule_table, nullptr});
  }

  std::expected<void, agents::AgentRunnerError> tick() {
    return run_sync(runtime(), agents::run_scheduled_tick(*runner));
  }
  void set_interval(int minutes) {
    call_json("workspace_set_schedule",
              nlohmann::json{{"workspaceId", workspace}, {"kind", {{"type", "interval"}, {"intervalMinutes", minutes}}}}
                  .dump());
  }
  std::int64_t scheduled_runs() {
    return count(workspace, "SELECT COUNT(*) FROM assistant_runs WHERE trigger = '\"scheduled\"'");
  }
  const agents::ScheduleEntry* entry() {
    auto& t = *state().schedule_table;
    auto it = t.instances.find(agents::schedule_instance_id(agent));
    return it == t.instances.end() ? nullptr : &it->second;
  }

  std::string workspace, agent;
  std::int64_t mono = 5'000'000;
  std::int64_t wall = now_ms();
  std::shared_ptr<agents::AgentRunner> runner;
};

TEST(AgentRunner, ADueAutomationRunsOnceAndWaitsForItsNextTime) {
  RunnerApp app;
  app.set_interval(60);
  EXPECT_TRUE(app.tick());  // saved just now: due in an hour
  EXPECT_EQ(app.scheduled_runs(), 0);

  app.mono += 3'660'000;  // saved a while (up to a minute on a loaded machine) after the fake wall clock was read
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 1);
  EXPECT_EQ(app.chat_requests().size(), 1u);
  auto cfg = app.config_of(app.workspace);
  EXPECT_EQ(cfg.schedule.next_run_at_unix_ms, app.wall + 3'600'000);
  EXPECT_GT(cfg.last_run_completed_at, 0);
  // The automation session was created and announced, with the agent's name as title.
  auto created =
      app.wait_for([](const nlohmann::json& e) { return e["event"]["type"] == "session_created"; }, "session_created");
  EXPECT_EQ(created["event"]["payload"]["session"]["context"]["automationId"], app.agent);

  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 1);  // not due again yet
  ASSERT_NE(app.entry(), nullptr);
  EXPECT_FALSE(app.entry()->running);
  EXPECT_FALSE(app.state().schedule_table->running_agent);
}

TEST(AgentRunner, ABusySessionDefersTheRunUntilItIsIdle) {
  RunnerApp app;
  app.set_interval(30);
  app.mono += 1'860'000;
  ASSERT_TRUE(app.tick());
  ASSERT_EQ(app.scheduled_runs(), 1);
  std::string session = app.wait_for([](const nlohmann::json& e) { return e["event"]["type"] == "session_created"; },
                                     "session")["sessionId"];
  // A run of the user's is under way in the same session.
  std::string busy_run = app.with_db(app.workspace, [&](db::Connection& c) -> Result<std::string> {
    assistant::repository::NewRun r{.session_id = session,
                                    .status = assistant::records::RunStatus::Running,
                                    .connection_id = "c1",
                                    .protocol_id = "openai",
                                    .model_id = "m"};
    auto run = assistant::repository::insert_assistant_run(c, r);
    if (!run) return fail(run.error());
    return run->id;
  });
  auto before = app.config_of(app.workspace);

  app.mono += 1'800'000;
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 1);
  ASSERT_NE(app.entry(), nullptr);
  EXPECT_FALSE(app.entry()->next_due) << "a deferred automation is due again at once";
  EXPECT_EQ(app.config_of(app.workspace).updated_at, before.updated_at) << "a deferral writes nothing";
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 1);

  app.exec(app.workspace, "UPDATE assistant_runs SET status = '\"completed\"' WHERE id = '" + busy_run + "'");
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 2);
}

// The scheduler fires while the user sends a message, and another program holds the
// database for a moment so that both wait for it together: whichever writes first, the
// other waits behind it; two runs of the session are never active at once.
TEST(AgentRunner, AScheduledRunAndASentMessageNeverRunAtOnce) {
  RunnerApp app;
  app.set_interval(5);
  app.mono += 360'000;
  ASSERT_TRUE(app.tick());
  std::string session = app.wait_for([](const nlohmann::json& e) { return e["event"]["type"] == "session_created"; },
                                     "session")["sessionId"];
  const std::string active = "status IN ('\"queued\"', '\"running\"', '\"waiting_for_tool\"')";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    app.mono += 360'000;
    auto writer = db::Connection::open(db::workspace_db_path(app.root_of(app.workspace)));
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
    std::expected<void, agents::AgentRunnerError> ticked;
    std::thread tick([&] { ticked = app.tick(); });
    std::thread send([&] { app.send_ok(session, "Message " + std::to_string(round), "c1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(writer->exec("COMMIT"));
    send.join();
    tick.join();
    EXPECT_TRUE(ticked) << ticked.error().text();
    for (int i = 0; i < 3000 && app.count(app.workspace, "SELECT COUNT(*) FROM assistant_runs WHERE " + active) > 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two runs overlap when each began before the other ended.
  EXPECT_EQ(app.count(app.workspace,
                      "SELECT COUNT(*) FROM assistant_runs a JOIN assistant_runs b ON a.id < b.id "
                      "AND a.session_id = b.session_id WHERE a.started_at < COALESCE(b.completed_at, "
                      "9e18) AND b.started_at < COALESCE(a.completed_at, 9e18)"),
            0);
  EXPECT_EQ(app.count(app.workspace, "SELECT COUNT(*) FROM assistant_runs WHERE " + active), 0);
  EXPECT_GE(app.scheduled_runs(), 1);
}

TEST(AgentRunner, PauseStopsItAndRunNowRunsItOnce) {
  RunnerApp app;
  app.set_interval(5);
  app.mono += 600'000;
  app.call_json("set_scheduler_paused", R"({"paused":true})");
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 0);
  app.call_json("set_scheduler_paused", R"({"paused":false})");
  EXPECT_FALSE(app.state().config->snapshot().scheduler_paused);

  app.call_json("workspace_set_schedule_paused",
                nlohmann::json{{"workspaceId", app.workspace}, {"paused", true}}.dump());
  app.mono += 600'000;
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 0);

  app.call_json("workspace_run_now", nlohmann::json{{"workspaceId", app.workspace}}.dump());
  app.call_json("workspace_run_now", nlohmann::json{{"workspaceId", app.workspace}}.dump());  // marks it again
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 1);
  ASSERT_NE(app.entry(), nullptr);
  EXPECT_TRUE(app.entry()->paused);
  EXPECT_FALSE(app.entry()->run_now);
  app.mono += 600'000;
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 1) << "paused again after the one run";
}

TEST(AgentRunner, AFailedTickGivesTheAutomationBack) {
  RunnerApp app;
  app.set_interval(10);
  auto none = app.state().config->update([](config::AppConfig& c) -> Status {
    for (auto& p : c.provider_connections) p.enabled = false;
    return {};
  });
  ASSERT_TRUE(none) << none.error();
  app.mono += 660'000;
  auto r = app.tick();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No provider configured: " + app.agent);
  EXPECT_FALSE(app.state().schedule_table->running_agent);
  ASSERT_NE(app.entry(), nullptr);
  EXPECT_FALSE(app.entry()->running);
  // Due again at the schedule's next time, not at once.
  EXPECT_EQ(agents::seconds_until_due(*app.state().schedule_table, app.entry()->instance_id), 600u);
}

// A main agent runs on the connection chat takes: the first usable one of its own, else
// the first enabled; without an enabled connection it has no provider.
TEST(AgentRunner, AnAgentWithoutConnectionsRunsOnTheOneChatTakes) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> disabled;
    std::string runs_on;  // empty: no provider
  };
  const std::vector<Case> cases = {
      {"none listed", {}, {}, "c2"},
      {"none listed, first disabled", {}, {"c2"}, "c3"},
      {"one listed", {"c3"}, {}, "c3"},
      {"only a missing one listed", {"missing"}, {}, "c2"},
      {"a missing one before its own", {"missing", "c3"}, {}, "c3"},
      {"its own disabled", {"c3"}, {"c3"}, "c2"},
      {"none enabled", {"c3"}, {"c2", "c3"}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunnerApp app;
    app.add_model_connection("c2");
    app.add_model_connection("c3");
    auto st = app.state().config->update([&](config::AppConfig& c) -> Status {
      std::erase_if(c.provider_connections, [](const auto& p) { return p.id == "c1"; });
      for (auto& p : c.provider_connections)
        p.enabled = std::find(k.disabled.begin(), k.disabled.end(), p.id) == k.disabled.end();
      return {};
    });
    ASSERT_TRUE(st) << st.error();
    app.edit(app.workspace, [&](config::WorkspaceConfig& c) {
      for (auto& a : c.agents) a.provider_connection_ids = k.listed;
    });
    app.set_interval(10);
    app.mono += 660'000;
    auto r = app.tick();
    if (k.runs_on.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "No provider configured: " + app.agent);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(app.count(app.workspace,
                        "SELECT COUNT(*) FROM assistant_runs WHERE trigger = '\"scheduled\"' AND "
                        "connection_id = '" +
                            k.runs_on + "'"),
              1);
  }
}

// The opening message names the agent as the page does ("Main") and carries its run's
// trigger, by which the page marks the reply that follows.
TEST(AgentRunner, ARunsOpeningNamesTheMainAgentAndItsTrigger) {
  RunnerApp app;
  app.set_interval(10);
  app.mono += 660'000;
  ASSERT_TRUE(app.tick());
  app.call_json("workspace_run_now", nlohmann::json{{"workspaceId", app.workspace}}.dump());
  ASSERT_TRUE(app.tick());
  auto openings = [&](const std::string& words, const char* trigger) {
    return app.count(app.workspace, "SELECT COUNT(*) FROM assistant_messages WHERE content_json LIKE '%" + words +
                                        "%' AND provider_metadata_json = '{\"runTrigger\":\"" + std::string(trigger) +
                                        "\"}'");
  };
  // Run now is a scheduled run out of its time.
  EXPECT_EQ(openings("--- New scheduled run at %Run the next scheduled pass for Main now.", "scheduled"), 2);
  EXPECT_EQ(app.count(app.workspace, "SELECT COUNT(*) FROM assistant_messages WHERE content_json LIKE '%Manager%'"), 0);
}

TEST(AgentRunner, AWorkspaceGoneFromDiskDoesNotKeepAnotherWorkspacesAgentFromRunning) {
  RunnerApp app;
  app.set_interval(10);
  // Newer, so searched first; then its folder is removed under the running app.
  std::string gone = app.create();
  std::filesystem::remove_all(app.root_of(gone));
  app.mono += 660'000;
  auto r = app.tick();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(app.scheduled_runs(), 1);
}

TEST(AgentRunner, TheScheduleFollowsTheDefaultAgent) {
  RunnerApp app;
  app.edit(app.workspace, [](config::WorkspaceConfig& c) {
    auto second = c.agents.front();
    second.id = "second-agent";
    second.name = "Second";
    c.agents.push_back(second);
  });
  app.set_interval(60);
  auto next_run = [&]() -> nlohmann::json {
    for (auto& w : app.call_json("workspace_list", "{}"))
      if (w["id"] == app.workspace) return w.value("nextRunInSeconds", nlohmann::json());
    return nullptr;
  };
  auto before = next_run();
  ASSERT_TRUE(before.is_number()) << before;

  app.call_json("workspace_set_default_agent",
                nlohmann::json{{"workspaceId", app.workspace}, {"workspaceAgentId", "second-agent"}}.dump());
  auto& t = *app.state().schedule_table;
  EXPECT_FALSE(t.instances.contains(agents::schedule_instance_id(app.agent))) << "the old default keeps no schedule";
  EXPECT_EQ(next_run(), before) << "the next run time stays";
  app.call_json("workspace_run_now", nlohmann::json{{"workspaceId", app.workspace}}.dump());
  ASSERT_TRUE(app.tick());
  EXPECT_EQ(app.scheduled_runs(), 1);
  auto created =
      app.wait_for([](const nlohmann::json& e) { return e["event"]["type"] == "session_created"; }, "session_created");
  EXPECT_EQ(created["event"]["payload"]["session"]["context"]["automationId"], std::string("second-agent"));
}

TEST(ScheduleTable, NeverStaysInTheFutureAndOnlyOneInstanceRunsAtATime) {
  agents::ScheduleTable t;
  std::int64_t mono = INT64_MAX - 1000, wall = 1'000'000;
  t.clock = {[&] { return mono; }, [&] { return wall; }};
  for (const char* id : {"a1", "a10"}) t.registered_agents[id] = {id, id};
  auto a = *agents::ensure_schedule_instance(t, "a1", "", "");
  auto b = *agents::ensure_schedule_instance(t, "a10", "", "");
  EXPECT_EQ(a, "a1::");
  auto first = agents::take_next_due_schedule(t);
  ASSERT_TRUE(first);
  EXPECT_FALSE(agents::take_next_due_schedule(t)) << "one running instance holds back the others";
  agents::finish_schedule_entry(t, *first, agents::kNeverMs);
  EXPECT_EQ(t.instances.at(*first).next_due, INT64_MAX);
  auto second = agents::take_next_due_schedule(t);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  agents::finish_schedule_entry(t, *second, agents::kNeverMs);
  mono = INT64_MAX - 1;
  EXPECT_FALSE(agents::take_next_due_schedule(t)) << "never due, however late the clock";
  EXPECT_EQ(agents::seconds_until_due(t, a), 0u);

  // 90.5 s ahead is due after 90 s and 500 ms of monotonic time.
  mono = 0;
  agents::set_schedule_next_run(t, a, wall + 90'500);
  EXPECT_EQ(t.instances.at(a).next_due, 90'500);
  agents::unschedule_workspace(t, "a1");
  EXPECT_EQ(t.instances.count(a), 0u);
  EXPECT_EQ(t.instances.count(b), 1u);
  // Removing, resetting or finishing an unknown id still releases it as the running one.
  t.running_agent = "gone::";
  agents::reset_schedule_entry(t, "gone::");
  EXPECT_FALSE(t.running_agent);
}

// Whole seconds, rounded down; an overdue instance is due now, however far apart the times.
TEST(ScheduleTable, SecondsUntilDueRoundDownAndNeverGoNegative) {
  agents::ScheduleTable t;
  std::int64_t mono = 0;
  t.clock = {[&] { return mono; }, [] { return std::int64_t{0}; }};
  t.registered_agents["a"] = {"a", "a"};
  auto id = *agents::ensure_schedule_instance(t, "a", "", "");
  struct Case {
    std::int64_t due, now;
    std::uint64_t seconds;
  } cases[] = {
      {10'000, 10'000, 0},
      {5'000, 10'000, 0},
      {10'999, 10'000, 0},
      {12'500, 10'000, 2},
      {INT64_MAX, INT64_MIN, UINT64_MAX / 1000},
      {INT64_MIN, INT64_MAX, 0},
  };
  for (const auto& c : cases) {
    t.instances.at(id).next_due = c.due;
    mono = c.now;
    EXPECT_EQ(agents::seconds_until_due(t, id), c.seconds) << c.due << " at " << c.now;
  }
  t.instances.at(id).next_due.reset();
  EXPECT_EQ(agents::seconds_until_due(t, id), 0u);
  EXPECT_EQ(agents::seconds_until_due(t, "gone::"), std::nullopt);
}

// A daily time set at 07:00 for 09:00, then the machine asleep from 07:00 to 09:00: its
// wall clock and boot clock moved on, its plain monotonic clock did not. The run is due
// when the machine wakes, not two hours later.
TEST(ScheduleTable, ADueTimeCountsTheTimeTheMachineSlept) {
  const std::int64_t seven = 1'788'937'200'000;  // 2026-09-09 07:00 UTC
  std::map<clockid_t, std::int64_t> clocks{
      {CLOCK_MONOTONIC, 3'600'000}, {CLOCK_BOOTTIME, 3'650'000}, {CLOCK_REALTIME, seven}};
  agents::ScheduleTable t;
  t.clock = agents::schedule_clock_from([&](clockid_t c) { return clocks.at(c); });
  t.registered_agents["a"] = {"a", "a"};
  auto id = *agents::ensure_schedule_instance(t, "a", "", "");
  auto nine = agents::next_schedule_run(config::CronSchedule{"0 9 * * *", "UTC"}, seven);
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(*nine, seven + 7'200'000);
  agents::set_schedule_next_run(t, id, *nine);
  EXPECT_EQ(agents::seconds_until_due(t, id), 7200u);
  EXPECT_FALSE(agents::take_next_due_schedule(t));

  // Asleep for two hours and a second.
  for (clockid_t c : {CLOCK_BOOTTIME, CLOCK_REALTIME}) clocks[c] += 7'201'000;
  EXPECT_EQ(agents::seconds_until_due(t, id), 0u);
  EXPECT_EQ(agents::take_next_due_schedule(t), id);

  // The system clock set back an hour moves nothing: the next day's time stays a day away.
  agents::finish_schedule_entry(t, id, *nine + 86'400'000);
  EXPECT_EQ(agents::seconds_until_due(t, id), 86'400u - 1);
  clocks[CLOCK_REALTIME] -= 3'600'000;
  EXPECT_EQ(agents::seconds_until_due(t, id), 86'400u - 1);
}

TEST(ScheduleCommands, PreviewCountsAndRefusals) {
  WorkspaceApp app;
  std::string ws = app.create();
  auto interval =
      app.call_json("workspace_preview_schedule", R"({"kind":{"type":"interval","intervalMinutes":30},"count":5})");
  ASSERT_EQ(interval.size(), 1u);
  auto cron = [&](const char* count) {
    std::string body = R"({"kind":{"type":"cron","expression":"*/5 * * * *","timezone":"UTC"}})";
    if (count)
      body =
          std::string(R"({"kind":{"type":"cron","expression":"*/5 * * * *","timezone":"UTC"},"count":)") + count + "}";
    return app.call_json("workspace_preview_schedule", body).size();
  };
  EXPECT_EQ(cron(nullptr), 3u);
  // An expression that does not parse is answered with its kind, which the page decides on.
  auto bad = app.call("workspace_preview_schedule", R"({"kind":{"type":"cron","expression":"*/x","timezone":"UTC"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error_kind, ErrorKind::InvalidInput) << bad.json;
  EXPECT_EQ(cron("0"), 1u);
  EXPECT_EQ(cron("50"), 10u);
  EXPECT_EQ(app.call_json("workspace_preview_schedule",
                          R"({"kind":{"type":"cron","expression":"0 0 31 2 *","timezone":"UTC"}})")
                .size(),
            0u);

  auto before = app.config_of(ws);
  EXPECT_EQ(app.call_error(
                "workspace_set_schedule",
                nlohmann::json{{"workspaceId", ws}, {"kind", {{"type", "interval"}, {"intervalMinutes", 0}}}}.dump()),
            "Interval schedule requires at least 1 minute.");
  EXPECT_EQ(app.config_of(ws).updated_at, before.updated_at);
  EXPECT_EQ(
      app.call_error("workspace_set_schedule_paused", nlohmann::json{{"workspaceId", ws}, {"paused", true}}.dump()),
      "Workspace is not periodic.");
  EXPECT_EQ(app.call_error("workspace_run_now", nlohmann::json{{"workspaceId", ws}}.dump()),
            "Agent is currently running or is not scheduled.");

  // Switched off: enabled and paused cleared, the kind kept, the instance gone.
  app.call_json("workspace_set_schedule",
                nlohmann::json{{"workspaceId", ws},
                               {"kind", {{"type", "cron"}, {"expression", "0 9 * * *"}, {"timezone", "UTC"}}}}
                    .dump());
  app.call_json("workspace_set_schedule_paused", nlohmann::json{{"workspaceId", ws}, {"paused", true}}.dump());
  app.call_json("workspace_set_schedule", nlohmann::json{{"workspaceId", ws}, {"kind", nullptr}}.dump());
  auto off = app.config_of(ws);
  EXPECT_FALSE(off.schedule.enabled);
  EXPECT_FALSE(off.schedule.paused);
  EXPECT_FALSE(off.schedule.next_run_at_unix_ms);
  EXPECT_TRUE(std::holds_alternative<config::CronSchedule>(off.schedule.kind));
  EXPECT_TRUE(app.state().schedule_table->instances.empty());
}

}  // namespace
}  // namespace agent_runner_test
}  // namespace vexa::testing
