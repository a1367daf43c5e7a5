// How the run owner carries out a run that a subsystem started (the scheduler, the task
// executor): a run stopped before it could start is never driven on, and whatever escapes
// the engine, the run's row is ended.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "assistant/repository/runs.hpp"
#include "assistant/tools/call/tool_router.hpp"
#include "commands/assistant_fixture.hpp"

namespace vexa::testing {
namespace owner_test {
namespace {

using json = nlohmann::json;
namespace ar = assistant::records;
namespace repo = assistant::repository;

struct OwnedRun : ::testing::Test {
  AssistantApp app;
  std::string ws, sid;

  OwnedRun() {
    app.add_model_connection("c1");
    ws = app.create();
    sid = app.session_of(ws);
  }

  // A queued run of the session, as the scheduler or the task executor stores it.
  std::string queued_run() {
    return app.with_db(ws, [&](db::Connection& c) -> Result<std::string> {
      repo::NewRun r{.session_id = sid,
                     .status = ar::RunStatus::Queued,
                     .trigger = ar::RunTrigger::WorkspaceTask,
                     .connection_id = "c1",
                     .protocol_id = "openai",
                     .model_id = "stand-in-model"};
      auto run = repo::insert_assistant_run(c, r);
      if (!run) return fail(run.error());
      return run->id;
    });
  }
  std::string stored_status(const std::string& run_id) {
    for (const auto& r : app.call_json("assistant_list_runs", json{{"sessionId", sid}}.dump()))
      if (r["id"] == run_id) return r["status"];
    return "missing";
  }
  std::vector<std::string> run_event_types(const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& e : app.envelopes())
      if (e.value("runId", "") == run_id) out.push_back(e["event"]["type"]);
    return out;
  }
  assistant::RunOutcome execute(std::string run_id, std::shared_ptr<const assistant::ToolRouter> tools = nullptr) {
    assistant::runs::RunToExecute exec{.session_id = sid,
                                       .run_id = std::move(run_id),
                                       .connection_id = "c1",
                                       .trigger = ar::RunTrigger::WorkspaceTask,
                                       .tools = std::move(tools)};
    return run_sync(app.runtime(), app.state().runs->execute_run(app.db_of(ws), std::move(exec)));
  }
};

// Stop came while nobody had registered the run yet (a task's run between its queueing
// and its start): the command ended the row itself and announced it.
TEST_F(OwnedRun, ARunStoppedBeforeItStartedIsNotDrivenOn) {
  std::string run_id = queued_run();
  auto stopped = app.call_json("assistant_cancel_run", json{{"runId", run_id}}.dump());
  EXPECT_EQ(stopped["status"], "cancelled");
  EXPECT_TRUE(execute(run_id));
  EXPECT_EQ(stored_status(run_id), "cancelled");
  EXPECT_EQ(run_event_types(run_id), std::vector<std::string>{"run_cancelled"});
  EXPECT_TRUE(app.chat_requests().empty()) << "a stopped run asked the model";
  EXPECT_EQ(app.state().runs->cancellations().registered_run_count(), 0u);
}

// Cancellation of the run's own coroutine is the one error the engine passes on.
struct AbortingRouter : assistant::ToolRouter {
  std::vector<assistant::tools::ToolDefinition> build_tool_definitions(
      const ar::SessionContext&, std::span<const assistant::McpTool>) const override {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  boost::asio::awaitable<assistant::ToolResult> route_tool_call(const assistant::ToolHost&,
                                                                const assistant::ToolCallContext&, std::string,
                                                                json) const override {
    co_return json(nullptr);
  }
};

TEST_F(OwnedRun, WhateverEscapesTheEngineTheRunEndsFailed) {
  std::string run_id = queued_run();
  auto outcome = execute(run_id, std::make_shared<AbortingRouter>());
  ASSERT_FALSE(outcome);
  EXPECT_NE(assistant::fmt_run_start_error(outcome.error()).find("Operation canceled"), std::string::npos)
      << assistant::fmt_run_start_error(outcome.error());
  EXPECT_EQ(stored_status(run_id), "failed");
  auto types = run_event_types(run_id);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "run_failed");
  EXPECT_EQ(app.count(ws,
                      "SELECT COUNT(*) FROM assistant_runs WHERE status IN "
                      "('\"queued\"', '\"running\"', '\"waiting_for_tool\"')"),
            0);
}

}  // namespace
}  // namespace owner_test
}  // namespace vexa::testing
