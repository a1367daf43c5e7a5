// Delegation as the page drives it: the manager's run assigns a task through its tool,
// the assignee's background session runs on the stand-in model, the outcome lands on the
// task, and the user acknowledges it.
#include <gtest/gtest.h>

#include "assistant/tasks/workspace_task_executor.hpp"
#include "db/connection.hpp"
#include "util/runtime.hpp"
#include "commands/assistant_fixture.hpp"

namespace vexa {
namespace workspace_delegation_test {
namespace {

using json = nlohmann::json;
using testing::AssistantApp;

// The two paths keep the sides apart: scripted replies are addressed by route, and bodies()
// filters the received requests by the same strings.
constexpr const char* kManagerChat = "/v1/chat/completions";
constexpr const char* kWorkerChat = "/worker/v1/chat/completions";

// Scripts one model reply that calls a single tool. The arguments are dumped to a string because
// the OpenAI format carries them as JSON text, not as a nested object.
json tool_turn(const char* route, const std::string& id, const std::string& name, const json& args) {
  return {{"route", route},
          {"openai",
           {{{"tool_call", {{"index", 0}, {"id", id}, {"name", name}, {"arguments", args.dump()}}}},
            {{"finish", "tool_calls"}}}}};
}
// Scripts a plain reply that ends the run: one piece of text, then the finish reason "stop".
json text_turn(const char* route, const std::string& text) {
  return {{"route", route}, {"openai", {{{"text", text}}, {{"finish", "stop"}}}}};
}

// Each test gets a fresh app with one workspace, the manager's session in sid and an agent
// "Researcher" in worker. The manager's runs are sent on connection M; the worker is bound to W. A
// typical test scripts both sides, calls run_manager, then follows the task through tasks() or
// wait_task().
struct Delegation : ::testing::Test {
  AssistantApp app;
  std::string ws, sid, worker;

  Delegation() {
    app.add_model_connection("M");
    // The assignee talks to the stand-in under its own path, so each side's replies are
    // scripted apart whatever order the two runs ask in.
    auto st = app.state().config->update([&](config::AppConfig& c) -> Status {
      // W starts as a copy of M, so the two differ just in id, name and base URL.
      config::ProviderConnection p = c.provider_connections.front();
      p.id = "W";
      p.name = "Worker connection";
      // This base URL with /chat/completions added gives kWorkerChat, so the path alone tells
      // which side sent a request.
      p.base_url = app.server().url("/worker/v1");
      c.provider_connections.push_back(std::move(p));
      return {};
    });
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(st) << st.error();
    ws = app.create();
    sid = app.session_of(ws);
    worker = create_agent("Researcher", {"W"});
  }

  // Creates an agent through the command and returns its id. The connection ids are passed on
  // unchecked, so a test can give an empty list or an id that does not exist.
  std::string create_agent(const std::string& name, json connections) {
    auto view = app.call_json(
        "workspace_create_agent",
        json{{"request", {{"workspaceId", ws}, {"name", name}, {"providerConnectionIds", connections}}}}.dump());
    return view["id"];
  }

  json tasks() { return app.call_json("workspace_get_snapshot", json{{"workspaceId", ws}}.dump())["tasks"]; }
  // Polls the snapshot every 20 ms for up to 30 seconds and returns a copy of the first matching
  // row. On a timeout it records a failure and returns null, but the test goes on, so a caller
  // that needs the row must check for null. The predicate gets a const row, where [] on a missing
  // key is undefined; read optional fields with contains() or value().
  json wait_task(const std::function<bool(const json&)>& done, const char* what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& t : tasks())
        if (done(t)) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no task: " << what << " in " << tasks().dump();
    return nullptr;
  }
  // Collects the attention events from everything recorded so far, so the counts add up over the
  // whole test.
  std::vector<json> attention_events() {
    std::vector<json> out;
    for (const auto& item : app.events().items())
      if (item.name == "workspace://task-attention") out.push_back(json::parse(item.json));
    return out;
  }
  // The bodies the stand-in received on one path, in order.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : app.chat_requests())
      if (r["path"] == path) out.push_back(r["body"]);
    return out;
  }
  // Sends a message on connection M and waits for that run alone to complete. A task it delegated
  // may still be queued or running on return, so tests follow up with wait_task.
  void run_manager(const std::string& text) {
    auto sent = app.send_ok(sid, text, "M");
    EXPECT_EQ(app.wait_run_end(sent["run"]["id"])["event"]["type"], "run_completed");
  }
};

TEST_F(Delegation, TheAssigneeRunsItsTaskAndTheManagerReadsTheResult) {
  // The title is padded with spaces on purpose: the row and the worker's message are both expected
  // to hold it trimmed.
  ASSERT_TRUE(app.server().script(json::array(
      {tool_turn(kManagerChat, "c1", "workspace_assignTask",
                 {{"workspaceAgentId", worker}, {"title", "  Find sources  "}, {"instructions", "Look for three."}}),
       text_turn(kManagerChat, "Delegated."), text_turn(kWorkerChat, "Found three sources.")})));
  run_manager("Please delegate the research");

  auto task = wait_task([](const json& t) { return t["status"] == "completed"; }, "completed");
  EXPECT_EQ(task["title"], "Find sources");
  EXPECT_EQ(task["resultSummary"], "Found three sources.");
  EXPECT_EQ(task["assignedAgentDisplayName"], "Researcher");
  ASSERT_TRUE(task["sessionId"].is_string());
  // Completion asks nothing of the user, so no attention event is expected; compare the failed and
  // blocked tasks below.
  EXPECT_TRUE(attention_events().empty());

  // The assignee's session began with the task's message.
  auto worker_bodies = bodies(kWorkerChat);
  ASSERT_EQ(worker_bodies.size(), 1u);
  EXPECT_NE(worker_bodies[0].find("You have been assigned a workspace-local task by the manager."), std::string::npos);
  EXPECT_NE(worker_bodies[0].find("Task title: Find sources"), std::string::npos);

  // The manager's next run reads the outcome through its tool.
  std::string task_id = task["id"];
  // The second script can be written only now, because its tool call needs the id of the task made
  // by the first run.
  ASSERT_TRUE(
      app.server().script(json::array({tool_turn(kManagerChat, "c2", "workspace_getTaskResult", {{"taskId", task_id}}),
                                       text_turn(kManagerChat, "Done.")})));
  run_manager("How did it go?");
  auto manager_bodies = bodies(kManagerChat);
  // Two runs of two requests each: the first request gets the tool call, the second carries the
  // tool's result back. The last body therefore holds the task's outcome.
  ASSERT_GE(manager_bodies.size(), 4u);
  EXPECT_NE(manager_bodies.back().find("Found three sources."), std::string::npos);
}

TEST_F(Delegation, AFailedTaskIsAnnouncedAndTheUserAcknowledgesIt) {
  // The worker's single reply is an HTTP 400, which fails its run, while the manager's own run
  // still completes.
  ASSERT_TRUE(app.server().script(
      json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                             {{"workspaceAgentId", worker}, {"title", "Break"}, {"instructions", "This will fail."}}),
                   text_turn(kManagerChat, "Delegated."),
                   {{"route", kWorkerChat}, {"status", 400}, {"body", {{"error", {{"message", "model refused"}}}}}}})));
  run_manager("Delegate something doomed");

  auto task = wait_task([](const json& t) { return t["status"] == "failed"; }, "failed");
  EXPECT_TRUE(task["error"].is_string()) << task.dump();
  EXPECT_TRUE(task["attentionAcknowledgedAt"].is_null());
  // The failed status can be visible before the event arrives, so this waits separately, up to
  // 1500 × 20 ms = 30 seconds. It returns the list even if empty and leaves the verdict to the
  // ASSERT.
  auto wait_event = [&] {
    for (int i = 0; i < 1500 && attention_events().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return attention_events();
  };
  auto events = wait_event();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["taskId"], task["id"]);
  EXPECT_EQ(events[0]["status"], "failed");

  app.call_json("workspace_acknowledge_task", json{{"request", {{"workspaceId", ws}, {"taskId", task["id"]}}}}.dump());
  EXPECT_TRUE(tasks()[0]["attentionAcknowledgedAt"].is_number());
  auto list = app.call_json("workspace_list", "{}");
  for (const auto& w : list) {
    if (w["id"] == ws) {
      // The default of 0 lets a row without the count pass as having nothing left to attend to.
      EXPECT_EQ(w.value("attentionTaskCount", 0), 0) << w.dump();
    }
  }
  EXPECT_EQ(
      app.call_error("workspace_acknowledge_task", json{{"request", {{"workspaceId", ws}, {"taskId", "nope"}}}}.dump()),
      "Workspace task not found: nope");
}

// A task's row carries what its run ended with, which the page shows beside the task's
// status: a usage limit's kind, and the notices of a reply that may be cut short.
TEST_F(Delegation, ATaskCarriesWhatItsRunEndedWith) {
  // A complete stream event carrying "Half of it". The next chunk breaks off inside its JSON, and
  // no finish reason follows, so the reply ends without a proper close.
  const std::string whole = R"({"choices":[{"index":0,"delta":{"content":"Half of it"}}]})";
  const json cut_stream = {{"route", kWorkerChat},
                           {"headers", {{"content-type", "text/event-stream"}}},
                           {"chunks", {"data: " + whole + "\n\n", R"(data: {"choices":[{"index":0,"delta":{"con)"}}};
  const json limited = {{"route", kWorkerChat}, {"status", 429}, {"body", {{"error", {{"message", "Slow down"}}}}}};
  // Both worker replies share one route and are meant to be used in order: the cut stream for
  // "Cut", then the 429 for "Limited".
  ASSERT_TRUE(app.server().script(
      json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                             {{"workspaceAgentId", worker}, {"title", "Cut"}, {"instructions", "Write it."}}),
                   text_turn(kManagerChat, "Delegated."), cut_stream,
                   tool_turn(kManagerChat, "c2", "workspace_assignTask",
                             {{"workspaceAgentId", worker}, {"title", "Limited"}, {"instructions", "Again."}}),
                   text_turn(kManagerChat, "Delegated."), limited})));
  run_manager("Delegate the first");
  // Waits for the first task to end before the second is delegated, so that the two cannot swap
  // replies. The predicate accepts any final status, leaving the exact one to the check below.
  auto cut = wait_task(
      [](const json& t) { return t["title"] == "Cut" && t["status"] != "queued" && t["status"] != "running"; }, "cut");
  // A cut reply still counts as completed: the text received is kept, and a notice, not an error,
  // marks it as possibly short.
  EXPECT_EQ(cut["status"], "completed") << cut.dump();
  ASSERT_EQ(cut.value("runNotices", json::array()).size(), 1u) << cut.dump();
  EXPECT_EQ(cut["runNotices"][0]["kind"], "reply_cut");
  EXPECT_FALSE(cut.contains("runErrorKind"));

  run_manager("Delegate the second");
  auto limit = wait_task([](const json& t) { return t["title"] == "Limited" && t["status"] == "failed"; }, "limited");
  EXPECT_EQ(limit["runErrorKind"], "rate_limited") << limit.dump();
  // The row leaves out the field that does not apply instead of setting it to null, here and for
  // runErrorKind above.
  EXPECT_FALSE(limit.contains("runNotices"));
}

// The workspace's database file replaced by a copy (`VACUUM INTO`, then a rename over it)
// while a task runs: the task's run can store nothing in its file any more, and the task's
// end goes into the copy now at the workspace's place, with why it failed.
TEST_F(Delegation, ATaskWhoseDatabaseIsReplacedWhileItRunsEndsInTheReplacement) {
  // The worker's reply stalls partway until "worker" is released, which leaves time to replace the
  // file in the middle of the run.
  ASSERT_TRUE(app.server().script(
      json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                             {{"workspaceAgentId", worker}, {"title", "Long"}, {"instructions", "Take a while."}}),
                   text_turn(kManagerChat, "Delegated."),
                   {{"route", kWorkerChat},
                    {"openai", {{{"text", "Working"}}, {{"text", " on it."}}, {{"finish", "stop"}}}},
                    {"stall_after", 1},
                    {"hold", "worker"}}})));
  run_manager("Delegate the long one");
  auto running = wait_task([](const json& t) { return t["status"] == "running"; }, "running");
  // Running status alone does not show that the model has begun to answer. Waiting for text from
  // the task's own session ensures the file is replaced during the reply.
  ASSERT_TRUE(app.wait_for(
                     [&](const json& e) {
                       return e["event"]["type"] == "assistant_delta" && e["sessionId"] == running["sessionId"];
                     },
                     "the task's reply")
                  .is_object());

  const auto file = app.root_of(ws) / ".vexa" / "data.sqlite";
  const auto copy = app.root_of(ws) / ".vexa" / "copy.sqlite";
  {
    // The block closes this connection before the rename. With create off, a missing file is an
    // error instead of a new empty database.
    auto c = db::Connection::open(file, {.create = false});
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("VACUUM INTO '" + copy.string() + "'"));
  }
  // The rename puts the copy at the workspace's path, while a connection opened earlier still
  // refers to the old file.
  std::filesystem::rename(copy, file);
  // The copy, opened at the workspace's place, keeps the task as the run under way.
  EXPECT_EQ(tasks()[0]["status"], "running");
  // The release must come after the rename; otherwise the run could finish and store its result in
  // the original file.
  ASSERT_TRUE(app.server().release("worker"));

  auto task = wait_task([](const json& t) { return t["status"] != "running"; }, "ended");
  // The same task id shows that the row in the copy was ended, not a new one added.
  EXPECT_EQ(task["id"], running["id"]);
  EXPECT_EQ(task["status"], "failed") << task.dump();
  EXPECT_NE(task.value("error", "").find("database file replaced"), std::string::npos) << task.dump();
  EXPECT_TRUE(task["completedAt"].is_number());
}

// A refusal goes back to the model as the tool's result and does not fail the manager's run, which
// is why run_manager can still expect completion.
TEST_F(Delegation, RefusedAssignmentsCreateNoTask) {
  auto disabled = app.call("workspace_set_agent_enabled",
                           json{{"request", {{"workspaceId", ws}, {"agentId", worker}, {"enabled", false}}}}.dump());
  ASSERT_TRUE(disabled.ok) << disabled.json;
  // Two different refusals: the right id of a disabled agent, then an agent's name where an id is
  // required.
  ASSERT_TRUE(app.server().script(
      json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                             {{"workspaceAgentId", worker}, {"title", "T"}, {"instructions", "I"}}),
                   tool_turn(kManagerChat, "c2", "workspace_assignTask",
                             {{"workspaceAgentId", "Researcher"}, {"title", "T"}, {"instructions", "I"}}),
                   text_turn(kManagerChat, "Could not.")})));
  run_manager("Delegate");
  auto manager_bodies = bodies(kManagerChat);
  // Each refusal appears in the request after its call: body 1 answers c1 and body 2 answers c2.
  ASSERT_EQ(manager_bodies.size(), 3u);
  EXPECT_NE(manager_bodies[1].find("Workspace agent assignment is disabled: " + worker), std::string::npos);
  EXPECT_NE(manager_bodies[2].find("Workspace agent assignment not found in this workspace: Researcher"),
            std::string::npos);
  // The refusal for an unknown id also lists the agent with its id, name and state, so the model
  // can correct itself.
  EXPECT_NE(manager_bodies[2].find(worker + " (Researcher, disabled)"), std::string::npos);
  EXPECT_TRUE(tasks().empty());
}

// An assignee with no usable connection of its own runs on the default, as its
// conversation would; only with no connection enabled at all is the task blocked.
TEST_F(Delegation, AnAssigneeWithoutAUsableConnectionRunsOnTheDefault) {
  // The worker's connection comes first, so the default's replies are scripted apart.
  auto first_w = app.state().config->update([](config::AppConfig& c) -> Status {
    // Moves the last connection to the front: M, W becomes W, M. The default is then W, whose
    // requests arrive on the worker's path.
    std::rotate(c.provider_connections.begin(), c.provider_connections.end() - 1, c.provider_connections.end());
    return {};
  });
  ASSERT_TRUE(first_w) << first_w.error();
  struct Case {
    const char* name;
    json listed;
  };
  // "Unset" lists no connection; "Stale" lists an id that is not configured. Both should end up on
  // the default.
  const Case cases[] = {{"Unset", json::array()}, {"Stale", json::array({"missing"})}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string agent = create_agent(k.name, k.listed);
    ASSERT_TRUE(app.server().script(
        json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                               {{"workspaceAgentId", agent}, {"title", k.name}, {"instructions", "I"}}),
                     text_turn(kManagerChat, "Delegated."), text_turn(kWorkerChat, std::string(k.name) + " done.")})));
    run_manager("Delegate");
    auto task = wait_task([&](const json& t) { return t["title"] == k.name && t["status"] == "completed"; }, k.name);
    EXPECT_EQ(task["resultSummary"], std::string(k.name) + " done.");
  }
  EXPECT_TRUE(attention_events().empty());
}

TEST_F(Delegation, WithNoConnectionEnabledTheTaskIsBlocked) {
  std::string idle = create_agent("Idle", json::array());
  // The manager's run goes on the connection it was sent with; nothing is left to assign.
  auto none = app.state().config->update([](config::AppConfig& c) -> Status {
    // Disables M as well as W, so no default remains for the agent to fall back on.
    for (auto& p : c.provider_connections) p.enabled = false;
    return {};
  });
  ASSERT_TRUE(none) << none.error();
  ASSERT_TRUE(
      app.server().script(json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                                                 {{"workspaceAgentId", idle}, {"title", "T"}, {"instructions", "I"}}),
                                       text_turn(kManagerChat, "Blocked.")})));
  run_manager("Delegate");
  // Read without waiting: the task is blocked during the assignment itself, so its row is final
  // once the manager's run has ended.
  auto task = tasks()[0];
  EXPECT_EQ(task["status"], "blocked");
  EXPECT_EQ(task["error"], "Agent 'Idle' has no active provider connection.");
  // Blocked before any session was made, unlike a task that fails while running.
  EXPECT_TRUE(task["sessionId"].is_null());
  EXPECT_EQ(attention_events().size(), 1u);
}

TEST_F(Delegation, AFailureAfterTheTaskExistsEndsItFailed) {
  // Makes the database refuse the session of a background job, so the failure strikes once the
  // task's row is there. The inner double quotes belong to the value, because kind is stored as
  // JSON text. Other kinds of session can still be inserted.
  app.exec(ws,
           "CREATE TRIGGER no_jobs BEFORE INSERT ON assistant_sessions WHEN NEW.kind = '\"background_job\"' "
           "BEGIN SELECT RAISE(ABORT, 'sessions are full'); END;");
  ASSERT_TRUE(
      app.server().script(json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                                                 {{"workspaceAgentId", worker}, {"title", "T"}, {"instructions", "I"}}),
                                       text_turn(kManagerChat, "Hm.")})));
  run_manager("Delegate");
  auto task = tasks()[0];
  EXPECT_EQ(task["status"], "failed");
  EXPECT_NE(task["error"].get<std::string>().find("sessions are full"), std::string::npos) << task.dump();
  EXPECT_TRUE(task["completedAt"].is_number());
  EXPECT_EQ(attention_events().size(), 1u);
  // The manager is told too: its second request carries the database's message as the tool's
  // result.
  EXPECT_NE(bodies(kManagerChat)[1].find("sessions are full"), std::string::npos);
}

TEST_F(Delegation, AtMostTheCapOfTasksRunAtOnceAndTheRestWaitQueuedUntilCancelledOrStarted) {
  const std::size_t cap = assistant::tasks::kMaxRunningWorkspaceTasks;
  // Two above the cap: one waiting task is cancelled, and the other must still start once a slot
  // is free.
  const std::size_t count = cap + 2;
  json calls = json::array();
  // Puts all the assignments into one model turn. Each call needs its own index and id, so that
  // the calls stay apart and their results can be matched.
  for (std::size_t i = 0; i < count; ++i)
    calls.push_back(
        {{"tool_call",
          {{"index", i},
           {"id", "c" + std::to_string(i)},
           {"name", "workspace_assignTask"},
           {"arguments",
            json{{"workspaceAgentId", worker}, {"title", "Task " + std::to_string(i)}, {"instructions", "Work."}}
                .dump()}}}});
  calls.push_back({{"finish", "tool_calls"}});
  json script = json::array({{{"route", kManagerChat}, {"openai", calls}}, text_turn(kManagerChat, "Delegated.")});
  // Each worker's reply stalls until released, so the running tasks stay running.
  for (std::size_t i = 0; i < count; ++i) {
    // The replies share one hold name, so a single release lets them all go on.
    json held = text_turn(kWorkerChat, "Finished.");
    held["stall_after"] = 1;
    held["hold"] = "workers";
    script.push_back(held);
  }
  ASSERT_TRUE(app.server().script(script));
  run_manager("Delegate six things");

  auto count_status = [&](const json& all, const char* status) {
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const json& t) { return t["status"] == status; }));
  };
  // The highest count seen over all polls, updated by watch_until, which is why the waits in this
  // test go through it and not wait_task.
  std::size_t most_running = 0;
  // Returns false on a timeout, so that the ASSERT_TRUE around it stops the test. The count is
  // updated before done is asked, so the last poll is included.
  auto watch_until = [&](const std::function<bool(const json&)>& done, const char* what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = tasks();
      most_running = std::max(most_running, count_status(all, "running"));
      if (done(all)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "tasks never " << what << ": " << tasks().dump();
    return false;
  };
  ASSERT_TRUE(watch_until(
      [&](const json& all) {
        // Checks the rows, the running count and the requests received together, because a running
        // status alone does not show that the model was asked.
        return all.size() == count && count_status(all, "running") == cap && bodies(kWorkerChat).size() == cap;
      },
      "filled the cap"));
  // The rest wait, queued, and ask nothing of the model meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto waiting = tasks();
  EXPECT_EQ(count_status(waiting, "queued"), count - cap) << waiting.dump();
  EXPECT_EQ(bodies(kWorkerChat).size(), cap);

  // Cancelling a waiting task's run ends it there: it never starts.
  auto queued = std::find_if(waiting.begin(), waiting.end(), [](const json& t) { return t["status"] == "queued"; });
  // Guards the dereferences below. The iterator points into waiting, which must stay unchanged
  // while it is in use.
  ASSERT_NE(queued, waiting.end());
  std::string cancelled_id = (*queued)["id"];
  // A waiting task already has a run id, so it is cancelled with the same command as a running
  // one.
  app.call_json("assistant_cancel_run", json{{"runId", (*queued)["runId"]}}.dump());
  ASSERT_TRUE(watch_until(
      [&](const json& all) {
        return std::any_of(all.begin(), all.end(),
                           [&](const json& t) { return t["id"] == cancelled_id && t["status"] == "failed"; });
      },
      "ended the cancelled one"));

  ASSERT_TRUE(app.server().release("workers"));
  // One fewer than count, since the cancelled task ended as failed. The remaining waiting task has
  // to start and finish as well.
  ASSERT_TRUE(
      watch_until([&](const json& all) { return count_status(all, "completed") == count - 1; }, "all completed"));
  // Equality checks both sides: the cap was reached, and no poll saw it exceeded.
  EXPECT_EQ(most_running, cap);
  EXPECT_EQ(bodies(kWorkerChat).size(), count - 1);
}

// Stop pressed on a task's run while its start is held at each step, from its stored row
// to its execution: the run ends cancelled and the model is never asked for it.
TEST_F(Delegation, StopAtAnyStepOfATasksStartWinsAndTheModelIsNeverAsked) {
  using assistant::tasks::TaskRunStep;
  // Shared between the test's thread and the hook, which runs within the task's start; the mutex
  // guards all three fields.
  struct Hold {
    std::mutex mutex;
    std::optional<TaskRunStep> at;
    std::string held;  // the run held there
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  assistant::tasks::set_task_run_step_hook([hold](TaskRunStep step, std::string run_id) -> rt::Task<void> {
    {
      std::lock_guard lock(hold->mutex);
      // Holds just the first run to reach the chosen step; other steps and later runs pass
      // straight through. The test and the assignment to held share one lock, so two runs cannot
      // both be taken.
      if (hold->at != step || !hold->held.empty()) co_return;
      hold->held = std::move(run_id);
    }
    for (;;) {
      {
        // The lock is dropped before the sleep below: held across a suspension, it would block the
        // test from setting released.
        std::lock_guard lock(hold->mutex);
        if (hold->released) co_return;
      }
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The hook is global, so it is removed on every way out of the test, including an early return
  // from an ASSERT.
  struct Unhook {
    ~Unhook() { assistant::tasks::set_task_run_step_hook(nullptr); }
  } unhook;
  auto held_run = [&] {
    std::lock_guard lock(hold->mutex);
    return hold->held;
  };
  // Reads the run's own row, because a task's status does not tell a cancelled run from a failed
  // one.
  auto run_status = [&](const std::string& run_id) {
    return app.with_db(ws, [&](db::Connection& c) -> Result<std::string> {
      auto st = c.prepare("SELECT status FROM assistant_runs WHERE id = ?");
      if (!st) return fail(st.error());
      st->bind(1, run_id);
      auto more = st->step();
      if (!more) return fail(more.error());
      return *more ? std::string(*st->row().text(0)) : std::string("missing");
    });
  };

  const TaskRunStep steps[] = {TaskRunStep::RowStored, TaskRunStep::TaskQueued, TaskRunStep::Spawned,
                               TaskRunStep::SlotTaken, TaskRunStep::TaskRunning};
  const json args{{"workspaceAgentId", worker}, {"title", "T"}, {"instructions", "Work."}};
  // 100 rounds over five steps give each step 20 tries; round 7, for example, has 7 % 5 = 2 and
  // holds at Spawned.
  for (int round = 0; round < 100; ++round) {
    TaskRunStep step = steps[round % std::size(steps)];
    std::string what = "round " + std::to_string(round) + ", step " + std::to_string(static_cast<int>(step));
    ASSERT_TRUE(app.server().reset());
    ASSERT_TRUE(app.server().script(
        json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask", args), text_turn(kManagerChat, "Delegated."),
                     text_turn(kWorkerChat, "Worked anyway.")})));
    {
      std::lock_guard lock(hold->mutex);
      // Set before the message is sent, so that the start cannot pass the step unheld. Clearing
      // held lets the hook catch a run again.
      hold->at = step;
      hold->held.clear();
      hold->released = false;
    }
    // Not run_manager, which would wait for the run to end: a hold early in the assignment can
    // keep the manager's tool call from returning.
    auto sent = app.send_ok(sid, "Delegate", "M");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held_run().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string run_id = held_run();
    ASSERT_FALSE(run_id.empty()) << what << ": the task's start never reached the step";

    // The cancel is answered before the hold is released, so the rest of the start runs with the
    // stop already in place.
    app.call_json("assistant_cancel_run", json{{"runId", run_id}}.dump());
    {
      std::lock_guard lock(hold->mutex);
      hold->released = true;
    }
    EXPECT_EQ(app.wait_run_end(sent["run"]["id"])["event"]["type"], "run_completed") << what;
    // Matched by run id, since the tasks of earlier rounds are still in the snapshot.
    auto task = wait_task(
        [&](const json& t) { return t["runId"] == run_id && t["status"] != "queued" && t["status"] != "running"; },
        "ended");
    // wait_task returns null on a timeout without stopping the test, so this does.
    ASSERT_FALSE(task.is_null()) << what;
    // The column holds JSON text, so the quotes are part of the value compared.
    EXPECT_EQ(run_status(run_id), "\"cancelled\"") << what;
    EXPECT_TRUE(bodies(kWorkerChat).empty()) << what << ": the model was asked for a cancelled run";
  }
}

TEST_F(Delegation, ATaskSessionCannotDelegateFurther) {
  // The manager assigns to itself: its task session is offered the tools too, and the
  // nested assignment is refused.
  std::string manager =
      app.call_json("workspace_get_snapshot", json{{"workspaceId", ws}}.dump())["defaultWorkspaceAgentId"];
  // The manager's agent is bound to W, so its task session asks on the worker's path, apart from
  // the interactive run.
  app.edit(ws, [](config::WorkspaceConfig& c) { c.agents.front().provider_connection_ids = {"W"}; });
  ASSERT_TRUE(app.server().script(
      json::array({tool_turn(kManagerChat, "c1", "workspace_assignTask",
                             {{"workspaceAgentId", manager}, {"title", "Outer"}, {"instructions", "Go deeper."}}),
                   text_turn(kManagerChat, "Delegated."),
                   tool_turn(kWorkerChat, "c2", "workspace_assignTask",
                             {{"workspaceAgentId", manager}, {"title", "Inner"}, {"instructions", "Deeper still."}}),
                   text_turn(kWorkerChat, "Did it myself.")})));
  // The manager's own connection stays M for the interactive run.
  run_manager("Delegate to yourself");
  auto task = wait_task([](const json& t) { return t["status"] == "completed"; }, "completed");
  EXPECT_EQ(task["title"], "Outer");
  auto worker_bodies = bodies(kWorkerChat);
  ASSERT_EQ(worker_bodies.size(), 2u);
  // The second request carries the result of the nested call, so the refusal is found there; the
  // session then goes on and completes its own task.
  EXPECT_NE(worker_bodies[1].find("Delegated tasks cannot assign further tasks"), std::string::npos);
  EXPECT_EQ(tasks().size(), 1u);
}

}  // namespace
}  // namespace workspace_delegation_test
}  // namespace vexa
