// Session compaction against the stand-in model: what is stored, and what is not.
#include "engine_fixture.hpp"

namespace vexa::assistant::testing {
namespace {

// Runs compactions on the fixture's session, either directly through compact() or as part of a
// whole run. The model's answers come from script(), which has to be called before the compaction
// that uses them.
class Compaction : public EngineTest {
 protected:
  using Out = Result<std::optional<CompactionResult>>;
  // Wrapped: the value of a task run to its end must be default-constructible.
  static rt::Task<std::optional<Out>> compact_task(std::shared_ptr<platform::CredentialStore> credentials,
                                                   db::WorkspaceDb db, records::AssistantSession session,
                                                   providers::ProviderConnection connection,
                                                   std::optional<std::string> run_id) {
    // The parameters are taken by value so that the coroutine frame holds its own copies while it
    // is suspended.
    co_return co_await compact_session_history(credentials, db, session, connection, records::CompactionTrigger::Manual,
                                               true, run_id, std::nullopt);
  }
  // Three outcomes are possible: an error, a success without a value when there is no window, and
  // a success with the stored result. Tests therefore check the Result first and the optional
  // inside it second.
  Out compact(std::optional<std::string> run_id = std::nullopt) {
    auto connection = *app_.state().config->find_provider_connection("conn");
    return *run_sync(app_.runtime(), compact_task(app_.state().credentials, *db_, session_, connection, run_id));
  }
  // Each pair stores two messages, so conversation(2) leaves the four that the failure test
  // counts.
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
  // Four messages are far below the forty that automatic compaction asks for. A forced window
  // still takes the oldest two and leaves the newer two as they are.
  EXPECT_EQ(c.input_message_count, 2);
  EXPECT_FALSE(c.created_run_id);
  // Record and message point at each other: the record holds the message's id, and the metadata
  // holds the record's id. Storing one without the other would break the link.
  EXPECT_EQ(c.summary_message_id, (*first)->summary_message.id);
  const auto& meta = *(*first)->summary_message.provider_metadata;
  // This string is what the policy recognises a summary by; with another value the next compaction
  // would not see it as one.
  EXPECT_EQ(meta["source"], "vexa-compaction");
  EXPECT_EQ(meta["compactionId"], c.id);
  EXPECT_EQ(meta["trigger"], "manual");
  EXPECT_EQ(meta["sourceToMessageId"], *c.source_to_message_id);

  // The summary request: the prompt, then the transcript; a manual run id names the session.
  auto body = model_bodies().at(0);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("Summarize the previous conversation"));
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("Transcript to summarize:\n\n[user message "));

  // A second compaction starts from the first summary, which it summarises again.
  add_message(records::MessageRole::User, "question 9");
  script(reply({{{"text", "Summary two."}}}));
  auto second = compact();
  ASSERT_TRUE(second && *second) << (second ? "no window" : second.error());
  // The history is now the first summary, question 1, answer 1 and question 9. The forced window
  // takes the first two, so it has to begin at the summary.
  EXPECT_EQ((*second)->compaction.source_from_message_id, (*first)->summary_message.id);
}

TEST_F(Compaction, FailuresStoreNothing) {
  conversation(2);
  struct Case {
    const char* name;
    nlohmann::json entry;
    const char* error;
  };
  // The second case delivers text before its error: a partial summary must be thrown away, not
  // stored as if it were complete.
  for (const auto& c : {Case{"blank summary", reply({{{"text", "  \n "}}}), "Compaction summary was empty"},
                        Case{"error after text", reply({{{"text", "partial"}}, {{"error", {{"message", "boom"}}}}}),
                             "boom"}}) {
    script(c.entry);
    auto out = compact("run-x");
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().find(c.error), std::string::npos) << c.name << ": " << out.error();
    // The cases share one session, so a message left behind by one would also change the history
    // the next one starts from.
    EXPECT_EQ(stored_messages().size(), 4u) << c.name;
  }
}

TEST_F(Compaction, TooShortAHistoryHasNoWindow) {
  add_message(records::MessageRole::User, "only one");
  auto out = compact();
  ASSERT_TRUE(out) << out.error();
  // Having nothing to compact is a success without a value, not an error, and it is settled before
  // any request goes to the model.
  EXPECT_FALSE(*out);
  EXPECT_TRUE(model_bodies().empty());
}

TEST_F(Compaction, LongHistoryIsCompactedBeforeTheTurn) {
  // 40 messages of 3000 bytes: the estimate passes 120000, so the run compacts first.
  for (int i = 0; i < 20; ++i) {
    // With 16 bytes added for each message, 40 * 3016 = 120640 is just over the bound, and the
    // message sent below adds a little more.
    add_message(records::MessageRole::User, std::string(3000, 'q'));
    add_message(records::MessageRole::Assistant, std::string(3000, 'a'));
  }
  auto run_id = send("Next");
  // The replies are used in order: the first answers the summary request, the second the turn
  // itself.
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
  // 41 messages, the newest 16 kept: the turn sends the system prompt, the summary and those.
  EXPECT_EQ(bodies[1]["messages"].size(), 1u + 1u + 16u);
  expect_history_stable();
}

TEST_F(Compaction, CliSessionIsForgottenAfterACompaction) {
  auto reset = [&](records::AssistantSession& s) {
    // The lambda captures nothing, because a coroutine's frame keeps its parameters but not a
    // lambda's captures. The session goes in by reference so that the caller sees the cleared
    // fields.
    return *run_sync(app_.runtime(), [](db::WorkspaceDb db, records::AssistantSession& s) -> rt::Task<std::optional<Status>> {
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
  // The check above covers only the object in memory, so the session is also loaded again from the
  // database.
  auto stored = run_sync(app_.runtime(), repository::load_assistant_session(*db_, session_.id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->context.cli_session_provider);
}

}  // namespace
}  // namespace vexa::assistant::testing
