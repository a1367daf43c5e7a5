// Both roads of a run, the model API's turns (against the stand-in model server) and a CLI
// agent's (the stand-in CLI as Claude Code), end the same way through the one lifecycle:
// the same begin, the same stored status and announcement for each ending.
#include "assistant/local_agent/cli_fixture.hpp"

namespace vexa::assistant::testing {
namespace run_lifecycle_test {
namespace {

class RunEndings : public CliTurnTest {
 protected:
  // A session of its own for each run, so no case sees another's history.
  void fresh_session() {
    auto session = run_sync(app_.runtime(), repository::insert_assistant_session(
                                                *db_, records::SessionKind::Interactive, "Test", session_.context));
    ASSERT_TRUE(session) << session.error();
    // The helpers read session_, so replacing it moves what follows to the new session. The
    // trigger id belongs to a message of the old session and is cleared until send sets it again.
    session_ = *session;
    trigger_message_.reset();
  }
  void earlier_conversation() {
    // Four pairs, eight messages in all, give a compaction something to summarise.
    for (int i = 0; i < 4; ++i) {
      add_message(records::MessageRole::User, "question " + std::to_string(i));
      add_message(records::MessageRole::Assistant, "answer " + std::to_string(i));
    }
  }
  // The stand-in binder of the fixture; `notice`: a tool of the turn leaves a notice.
  static void bind_mcp(bool notice) {
    // The flag is captured by value because the binder is called during a later run, after
    // bind_mcp has returned.
    local_agent::set_mcp_binder(
        [notice](AppServices&, local_agent::McpBindInput in) -> rt::Task<Result<local_agent::McpTurnBinding>> {
          if (notice) in.shared->notices.push({records::RunNoticeKind::PathDenied, "a path was refused", now_ms()});
          co_return local_agent::McpTurnBinding{{"http://127.0.0.1:9/mcp", new_uuid()}, std::make_shared<int>(0)};
        });
  }
  // The next calls of the stand-in CLI follow these plans, in order.
  void plan_next(std::initializer_list<nlohmann::json> plans) {
    // Plans are addressed by call number, counted on from the calls already made: with calls() at
    // 3, two plans become numbers 4 and 5. This has to happen before the run starts.
    int n = calls();
    for (const auto& p : plans) plan(++n, p);
  }
  // The run's begin and ending events, in order.
  std::vector<std::string> run_frame(const std::string& run_id) {
    std::vector<std::string> out;
    for (auto& e : events()) {
      const std::string type = e["event"]["type"];
      // The prefix keeps the begin and ending events and drops messages, deltas and tool calls, so
      // a doubled or missing ending shows up in the comparison.
      if (e["runId"] == run_id && type.starts_with("run_")) out.push_back(type);
    }
    return out;
  }
  bool compacted(const std::string& run_id) {
    for (auto& e : events())
      if (e["runId"] == run_id && e["event"]["type"] == "session_compacted") return true;
    return false;
  }
};

struct Road {
  const char* name;
  bool cli;
};

// Six endings over two roads make twelve runs in one fixture. Each pass therefore sets protocol,
// server, binder, cancel token and session anew before its own answers are planned, and then the
// same checks apply to both roads.
TEST_F(RunEndings, BothRoadsBeginAndEndAlikeForEveryEnding) {
  const nlohmann::json too_long_api = {{"route", "chat"}, {"status", 400}, {"body", "prompt is too long"}};
  // The same limit reaches the engine in two shapes: an HTTP 400 from the model service, and a
  // result line flagged is_error from the CLI.
  const nlohmann::json too_long_cli = {
      {"stdout", lines({{{"type", "result"}, {"is_error", true}, {"result", "Prompt is too long"}}})}};
  const nlohmann::json answer_api = {{"route", "chat"}, {"openai", {{{"text", "Done"}}, {{"finish", "stop"}}}}};
  const nlohmann::json answer_cli = {{"stdout", lines({delta("Done"), result_line()})}};
  // The CLI's summary is planned once, apart from the numbered calls. That is why the
  // context-limit cases below list two plans for the CLI but three answers for the API.
  summary_plan({{"stdout", lines({delta("The summary."), result_line()})}});

  struct Case {
    const char* ending;
    std::function<void()> api, cli;  // what the model service or the agent answers
    bool earlier = false;            // an earlier conversation to compact
    bool cancelled_at_once = false;
    records::RunStatus status;
    const char* announced;
    std::string error_has;  // in the stored error; empty: none stored
    // Expects a session_compacted event for the run, whether or not the retry after it succeeds.
    bool compacted = false;
    // Whether the triggering message is still stored afterwards. It is false for the two failures,
    // which take their unanswered input back.
    bool input_kept = true;
  };
  // The values are positional: the two flags before the status are earlier and cancelled_at_once,
  // the two at the end are compacted and input_kept.
  const std::vector<Case> cases = {
      {"completed", [&] { script(answer_api); }, [&] { plan_next({answer_cli}); }, false, false,
       records::RunStatus::Completed, "run_completed", "", false, true},
      {"completed with warnings",
       [&] {
         // On this road the notice comes from a tool the model calls, so a second answer is needed
         // to finish the run. The CLI gets by with one plan, as its notice is pushed when the
         // binder is called.
         script(nlohmann::json::array(
             {{{"route", "chat"},
               {"openai",
                {{{"tool_call", {{"id", "call_1"}, {"name", "notice"}, {"arguments", nlohmann::json::object()}}}},
                 {{"finish", "tool_calls"}}}}},
              answer_api}));
       },
       [&] {
         // Replaces the quiet binder that the loop installs. This works because the loop calls the
         // case's function after bind_mcp(false).
         bind_mcp(true);
         plan_next({answer_cli});
       },
       false, false, records::RunStatus::CompletedWithWarnings, "run_completed", "", false, true},
      {"failed",
       [&] {
         script({{"route", "chat"},
                 {"openai", {{{"error", {{"message", "upstream exploded"}, {"type", "server_error"}}}}}}});
       },
       [&] { plan_next({{{"stderr", {"upstream exploded"}}, {"exit", 2}}}); }, false, false, records::RunStatus::Failed,
       "run_failed", "upstream exploded", false, false},
      {"cancelled before the first turn", [] {}, [] {}, false, true, records::RunStatus::Cancelled, "run_cancelled", "",
       false, true},
      {"context limit, recovered",
       [&] {
         // One answer for each request in turn: the refusal, the summary for the compaction, and
         // the retried turn.
         script(nlohmann::json::array({too_long_api,
                                       {{"route", "chat"}, {"openai", {{{"text", "Summary"}}, {{"finish", "stop"}}}}},
                                       answer_api}));
       },
       [&] { plan_next({too_long_cli, answer_cli}); }, true, false, records::RunStatus::Completed, "run_completed", "",
       true, true},
      {"context limit, again after the compaction",
       [&] {
         // The retry is refused as well. No fourth answer is scripted, because a second compaction
         // is not attempted.
         script(nlohmann::json::array({too_long_api,
                                       {{"route", "chat"}, {"openai", {{{"text", "Summary"}}, {{"finish", "stop"}}}}},
                                       too_long_api}));
       },
       [&] { plan_next({too_long_cli, too_long_cli}); }, true, false, records::RunStatus::Failed, "run_failed",
       "could not complete because the conversation context is too large", true, false},
  };
  const Road roads[] = {{"model API", false}, {"CLI agent", true}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name);
      if (road.cli) use_cli("claude-code");
      else use_protocol("openai");
      reset_server();
      bind_mcp(false);
      cancel_ = CancellationToken();
      fresh_session();
      if (c.earlier) earlier_conversation();
      // Taken before the run, so that a CLI call made in spite of the cancel shows as a difference
      // at the end.
      const int cli_calls = calls();
      (road.cli ? c.cli : c.api)();
      auto run_id = send("Go");
      const std::string trigger = *trigger_message_;
      // The run is already stored but not yet executing, so run_started is still expected ahead of
      // run_cancelled.
      if (c.cancelled_at_once) cancel_.cancel();

      auto out = run(run_id);
      // A cancelled run and one with warnings both return a value to the caller; of the endings
      // here, Failed alone returns an error.
      EXPECT_EQ(bool(out), c.status != records::RunStatus::Failed);
      if (!out) EXPECT_TRUE(std::holds_alternative<ProviderFailure>(out.error())) << fmt_run_start_error(out.error());
      EXPECT_EQ(run_frame(run_id), (std::vector<std::string>{"run_started", c.announced}));
      auto stored = stored_run(run_id);
      EXPECT_EQ(stored.status, c.status);
      EXPECT_EQ(stored.notices.size(), c.status == records::RunStatus::CompletedWithWarnings ? 1u : 0u);
      if (c.error_has.empty()) EXPECT_FALSE(stored.error) << *stored.error;
      else EXPECT_NE(stored.error.value_or("").find(c.error_has), std::string::npos) << stored.error.value_or("");
      // A context limit is explained for the road's subject.
      if (c.compacted && c.status == records::RunStatus::Failed)
        EXPECT_TRUE(stored.error.value_or("").starts_with(road.cli ? "Claude Code " : "The request "));
      EXPECT_EQ(compacted(run_id), c.compacted);
      auto messages = stored_messages();
      bool kept = std::any_of(messages.begin(), messages.end(), [&](auto& m) { return m.id == trigger; });
      EXPECT_EQ(kept, c.input_kept);
      EXPECT_FALSE(session_busy());
      // Cancelled at once, neither road asks anyone.
      if (c.cancelled_at_once) EXPECT_TRUE(road.cli ? calls() == cli_calls : model_bodies().empty());
    }
  }
}

}  // namespace
}  // namespace run_lifecycle_test
}  // namespace vexa::assistant::testing
