// Session compaction against the stand-in model: what is stored, and what is not.
#include "assistant/engine/engine_fixture.hpp"

namespace vexa::assistant::testing {
namespace compaction_test {
namespace {

class Compaction : public EngineTest {
 protected:
  using Out = Result<std::optional<CompactionResult>>;
  // Wrapped: the value of a task run to its end must be default-constructible.
  static rt::Task<std::optional<Out>> compact_task(std::shared_ptr<platform::CredentialStore> credentials,
                                                   db::WorkspaceDb db, records::AssistantSession session,
                                                   providers::ProviderConnection connection,
                                                   std::optional<std::string> run_id) {
    co_return co_await compact_session_history(credentials, db, session, connection, records::CompactionTrigger::Manual,
                                               true, run_id, std::nullopt, CancellationToken{});
  }
  Out compact(std::optional<std::string> run_id = std::nullopt) {
    auto connection = *app_.state().config->find_provider_connection("conn");
    return *run_sync(app_.runtime(), compact_task(app_.state().credentials, *db_, session_, connection, run_id));
  }
  void conversation(int pairs) {
    for (int i = 0; i < pairs; ++i) {
      add_message(records::MessageRole::User, "question " + std::to_string(i));
      add_message(records::MessageRole::Assistant, "answer " + std::to_string(i));
    }
  }
  static nlohmann::json reply(nlohmann::json items) { return {{"route", "chat"}, {"openai", std::move(items)}}; }
};

TEST_F(Compaction, StoresTheSummaryAndTheRecordTogether) {
  conversation(2);
  script(reply({{{"text", "Summary one."}}}));
  auto first = compact();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  const auto& c = (*first)->compaction;
  EXPECT_EQ(c.status, records::CompactionStatus::Completed);
  EXPECT_EQ(c.trigger, records::CompactionTrigger::Manual);
  EXPECT_EQ(c.strategy, records::CompactionStrategy::LocalSummary);
  EXPECT_EQ(c.input_message_count, 2);
  EXPECT_FALSE(c.created_run_id);
  EXPECT_EQ(c.summary_message_id, (*first)->summary_message.id);
  const auto& meta = *(*first)->summary_message.provider_metadata;
  EXPECT_EQ(meta["source"], "vexa-compaction");
  EXPECT_EQ(meta["compactionId"], c.id);
  EXPECT_EQ(meta["trigger"], "manual");
  EXPECT_EQ(meta["sourceToMessageId"], *c.source_to_message_id);

  // The summary request: the prompt, then the transcript; a manual run id names the session.
  auto body = model_bodies().at(0);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("Summarize the previous conversation"));
  EXPECT_TRUE(
      body["messages"][1]["content"].get<std::string>().starts_with("Transcript to summarize:\n\n[user message "));

  // A second compaction starts from the first summary, which it summarises again.
  add_message(records::MessageRole::User, "question 9");
  script(reply({{{"text", "Summary two."}}}));
  auto second = compact();
  ASSERT_TRUE(second && *second) << (second ? "no window" : second.error().text);
  EXPECT_EQ((*second)->compaction.source_from_message_id, (*first)->summary_message.id);
}

TEST_F(Compaction, FailuresStoreNothing) {
  conversation(2);
  struct Case {
    const char* name;
    nlohmann::json entry;
    const char* error;
  };
  for (const auto& c :
       {Case{"blank summary", reply({{{"text", "  \n "}}}), "Compaction summary was empty"},
        Case{"error after text", reply({{{"text", "partial"}}, {{"error", {{"message", "boom"}}}}}), "boom"},
        Case{"cut between two events",
             {{"route", "chat"},
              {"chunks",
               {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Half a sum\"},"
                "\"finish_reason\":null}]}\n\n"}}},
             "cut short"}}) {
    script(c.entry);
    auto out = compact("run-x");
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().text.find(c.error), std::string::npos) << c.name << ": " << out.error();
    EXPECT_EQ(stored_messages().size(), 4u) << c.name;
  }
}

// A summary that streams without end and without text: thinking ends at the bound,
// keep-alive comments and empty deltas at the bound of what brings nothing when they come
// fast, and at the limit of time without progress when they come slowly, on both wires.
TEST_F(Compaction, ASummaryThatNeverWritesEndsWithAClearErrorOnBothWires) {
  conversation(2);
  struct Wire {
    std::string protocol;
    nlohmann::json start;  // the items before the endless deltas
    nlohmann::json thinking;
  };
  const Wire wires[] = {
      {"openai", {{"route", "chat"}, {"openai", {{{"role", "assistant"}}}}}, {{"reasoning", std::string(4000, 't')}}},
      {"anthropic", {{"route", "messages"}, {"anthropic", {"message_start"}}}, {{"thinking", std::string(4000, 't')}}},
  };
  const std::string kBound = "The compaction summary passed 8 MiB";
  const std::string kNothing = "passed 8 MiB without text, thinking or a tool call";
  const std::string kStalled = "The model sent no text, thinking or tool call for 400 ms";
  struct Case {
    const char* name;
    nlohmann::json endless;
    int delay_ms;
    const std::string& error;
  };
  const Case cases[] = {
      {"endless thinking", nullptr, 0, kBound},
      {"fast comments", {{"comment", "keep-alive"}}, 0, kNothing},
      {"fast empty deltas", {{"text", ""}}, 0, kNothing},
      {"slow comments", {{"comment", "keep-alive"}}, 20, kStalled},
      {"slow empty deltas", {{"text", ""}}, 20, kStalled},
  };
  for (const auto& wire : wires) {
    use_protocol(wire.protocol);
    for (const auto& c : cases) {
      // Only the slow ones wait long enough to meet the time limit.
      auto settings = providers::provider_http_settings();
      auto shortened = settings;
      shortened.progress_timeout = std::chrono::milliseconds(c.delay_ms ? 400 : 600'000);
      providers::set_provider_http_settings(shortened);
      nlohmann::json entry = wire.start;
      entry["endless"] = c.endless.is_null() ? wire.thinking : c.endless;
      entry["endless_batch"] = c.delay_ms ? 1 : 64;
      entry["endless_delay_ms"] = c.delay_ms;
      entry["endless_bytes"] = 64 << 20;  // should vexa never stop reading
      reset_server();
      script(entry);
      auto out = compact();
      providers::set_provider_http_settings(settings);
      std::string what = wire.protocol + ", " + c.name;
      ASSERT_FALSE(out) << what;
      EXPECT_NE(out.error().text.find(c.error), std::string::npos) << what << ": " << out.error();
      EXPECT_EQ(stored_messages().size(), 4u) << what;
      // The stand-in hears the stream close a moment after the answer.
      bool dropped = false;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !dropped && std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        auto asked = requests();
        dropped = !asked.empty() && asked.back().value("aborted", false);
      }
      EXPECT_TRUE(dropped) << what << ": the stream was not dropped";
    }
  }
}

TEST_F(Compaction, TooShortAHistoryHasNoWindow) {
  add_message(records::MessageRole::User, "only one");
  auto out = compact();
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(*out);
  EXPECT_TRUE(model_bodies().empty());
}

TEST_F(Compaction, LongHistoryIsCompactedBeforeTheTurn) {
  // 40 messages of 3000 bytes: the estimate passes 120000, so the run compacts first.
  for (int i = 0; i < 20; ++i) {
    add_message(records::MessageRole::User, std::string(3000, 'q'));
    add_message(records::MessageRole::Assistant, std::string(3000, 'a'));
  }
  auto run_id = send("Next");
  script(nlohmann::json::array({reply({{{"text", "All earlier work."}}}), reply({{{"text", "Answer"}}})}));
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  auto types = event_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[1], "session_compacted");
  EXPECT_EQ(events()[1]["event"]["payload"]["compaction"]["trigger"], "automatic");
  EXPECT_EQ(events()[1]["event"]["payload"]["compaction"]["createdRunId"], run_id);
  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // 41 messages, the newest 16 kept: the turn sends the system prompt, the summary and those,
  // with a user turn before them since the kept part opens with an answer.
  EXPECT_EQ(bodies[1]["messages"].size(), 1u + 1u + 1u + 16u);
  EXPECT_EQ(bodies[1]["messages"][2]["role"], "user");
  expect_history_stable();
}

// The kept part of a compacted history can open with the assistant's tool call; every
// request after the compaction still opens with a user turn, on both wires.
TEST_F(Compaction, RequestsAfterACompactionOpenWithAUserTurn) {
  struct Wire {
    std::string protocol, route;
    std::function<nlohmann::json(nlohmann::json)> answer;  // a reply of the given items
    nlohmann::json tool_call, text;
  };
  auto openai = [](nlohmann::json items) {
    items.push_back({{"finish", "stop"}});
    return nlohmann::json{{"route", "chat"}, {"openai", std::move(items)}};
  };
  auto anthropic = [](nlohmann::json items) {
    items.insert(items.begin(), "message_start");
    items.push_back("message_stop");
    return nlohmann::json{{"route", "messages"}, {"anthropic", std::move(items)}};
  };
  std::vector<Wire> wires = {
      {"openai",
       "chat",
       openai,
       {{"tool_call", {{"index", 0}, {"id", "c3"}, {"name", "echo"}, {"arguments", "{}"}}}},
       {{"text", "Done."}}},
      {"anthropic",
       "messages",
       anthropic,
       {{"tool_use", {{"id", "c3"}, {"name", "echo"}, {"input", nlohmann::json::object()}}}},
       {{"text", "Done."}}},
  };
  for (auto& w : wires) {
    SCOPED_TRACE(w.protocol);
    std::size_t seen = model_bodies().size();
    use_protocol(w.protocol);
    auto session = run_sync(app_.runtime(), repository::insert_assistant_session(
                                                *db_, records::SessionKind::Interactive, "T", session_.context));
    ASSERT_TRUE(session);
    session_ = *session;
    // A user turn, then two tool rounds: the compaction keeps the second round onwards.
    add_message(records::MessageRole::User, "Start the job");
    for (std::string id : {"c1", "c2"}) {
      std::vector<records::ContentPart> use{records::ToolUsePart{id, "echo", nlohmann::json::object()}};
      std::vector<records::ContentPart> result{records::ToolResultPart{id, "ok", std::nullopt, std::nullopt}};
      ASSERT_TRUE(run_sync(app_.runtime(), repository::insert_assistant_message(
                                               *db_, session_.id, records::MessageRole::Assistant, use, std::nullopt)));
      ASSERT_TRUE(run_sync(app_.runtime(), repository::insert_assistant_message(
                                               *db_, session_.id, records::MessageRole::Tool, result, std::nullopt)));
    }
    auto run_id = send("And now?");
    nlohmann::json too_long = {
        {"route", w.route},
        {"status", 400},
        {"body",
         {{"type", "error"},
          {"error", {{"type", "invalid_request_error"}, {"message", "prompt is too long: 9000 tokens"}}}}}};
    using A = nlohmann::json;
    script(A::array({too_long, w.answer(A::array({A{{"text", "Earlier work."}}})), w.answer(A::array({w.tool_call})),
                     w.answer(A::array({w.text}))}));
    auto out = run(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << " " << stored_run(run_id).error.value_or("");
    auto all = model_bodies();
    std::vector<nlohmann::json> bodies(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    ASSERT_EQ(bodies.size(), 4u);
    // The retry and the turn after the tool call.
    for (std::size_t i : {2u, 3u}) {
      auto messages = bodies[i]["messages"];
      auto first = std::find_if(messages.begin(), messages.end(), [](auto& m) { return m["role"] != "system"; });
      ASSERT_NE(first, messages.end());
      EXPECT_EQ((*first)["role"], std::string("user")) << messages;
      EXPECT_NE(messages.dump().find("c2"), std::string::npos) << "the kept tool round is still sent";
      EXPECT_EQ(messages.dump().find("Start the job"), std::string::npos) << "compacted away";
    }
    expect_history_stable();
  }
}

TEST_F(Compaction, CliSessionIsForgottenAfterACompaction) {
  auto reset = [&](records::AssistantSession& s) {
    return *run_sync(app_.runtime(),
                     [](db::WorkspaceDb db, records::AssistantSession& s) -> rt::Task<std::optional<Status>> {
                       co_return co_await reset_cli_session_after_compaction(db, s);
                     }(*db_, s));
  };
  auto plain = session_;
  ASSERT_TRUE(reset(plain));
  EXPECT_EQ(plain.updated_at, session_.updated_at);  // nothing to forget: left as it was

  auto cli = session_;
  cli.context.cli_session_id = "thread-1";
  cli.context.cli_session_provider = "codex";
  ASSERT_TRUE(reset(cli));
  EXPECT_FALSE(cli.context.cli_session_id);
  auto stored = run_sync(app_.runtime(), repository::load_assistant_session(*db_, session_.id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->context.cli_session_provider);
}

}  // namespace
}  // namespace compaction_test
}  // namespace vexa::assistant::testing
