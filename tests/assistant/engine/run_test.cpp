// Runs against the stand-in model server: what a run streams, stores and announces.
#include <algorithm>
#include <fstream>
#include <map>

#include <gmock/gmock.h>

#include "assistant/events/live_replies.hpp"
#include "assistant/providers/transport.hpp"
#include "json/bounded.hpp"
#include "db/helpers.hpp"
#include "util/utf8.hpp"

#include "engine_fixture.hpp"

namespace vexa::assistant::testing {
namespace run_test {
namespace {

using Types = std::vector<std::string>;

// Follows a single turn from streamed pieces to the stored row: two reasoning pieces and two text
// pieces become one ThinkingPart and one TextPart, in that order. In the expected types a star
// stands for a row of deltas of one kind, so the check does not depend on how many deltas carried
// the text.
TEST_F(EngineTest, OpenAiReplyStreamsThinkingAndTextAndIsStored) {
  auto run_id = send("Hello there");
  script({{"route", "chat"},
          {"openai",
           {{{"role", "assistant"}},
            {{"reasoning", "Let me "}},
            {{"reasoning", "think."}},
            {{"text", "Hi, "}},
            {{"text", "how are you?"}},
            {{"finish", "stop"}},
            {{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}}}}});
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());

  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_thinking_delta*", "assistant_delta*",
                                  "assistant_message_completed", "run_completed"}));
  EXPECT_EQ(streamed_text("assistant_thinking_delta"), "Let me think.");
  EXPECT_EQ(streamed_text("assistant_delta"), "Hi, how are you?");

  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(messages[1].content.size(), 2u);
  EXPECT_EQ(std::get<records::ThinkingPart>(messages[1].content[0]).text, "Let me think.");
  EXPECT_EQ(std::get<records::TextPart>(messages[1].content[1]).text, "Hi, how are you?");
  // The completion event carries the message exactly as stored.
  auto completed = events()[events().size() - 2]["event"]["payload"]["message"];
  // Parsing the serialised message compares both sides as JSON values, so key order does not
  // matter. The completion is the last event but one, just ahead of run_completed.
  EXPECT_EQ(completed, nlohmann::json::parse(json::to_compact(messages[1])));

  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Completed);
  // The usage is scripted after the finish reason, so it gets stored only if the reader goes on
  // past the finish.
  ASSERT_TRUE(stored.usage);
  EXPECT_EQ(stored.usage->total_tokens, 17u);
  EXPECT_FALSE(session_busy());

  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The system prompt opens the request and the new question closes it, with no trace of the
  // reply's own row.
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
  EXPECT_EQ(bodies[0]["messages"].back()["content"], "Hello there");
  expect_history_stable();
}

// The signature arrives apart from the thinking text but must be stored on the same part, next to
// the joined "Hmm, ok.". Anthropic checks it when a thinking block is sent back, so a lost or
// misplaced signature would spoil later requests.
TEST_F(EngineTest, AnthropicReplyKeepsTheSignedThinkingBlock) {
  use_protocol("anthropic");
  auto run_id = send("Hi");
  script({{"route", "messages"},
          {"anthropic",
           {"message_start",
            {{"thinking", {"Hmm, ", "ok."}}, {"signature", "sig-1"}},
            {{"text", {"Hello", " back"}}},
            {{"message_delta", {{"stop_reason", "end_turn"}, {"usage", {{"output_tokens", 7}}}}}},
            "message_stop"}}});
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_thinking_delta*", "assistant_delta*",
                                  "assistant_message_completed", "run_completed"}));
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto& thinking = std::get<records::ThinkingPart>(messages[1].content.at(0));
  EXPECT_EQ(thinking.text, streamed_text("assistant_thinking_delta"));
  EXPECT_EQ(thinking.signature, "sig-1");
  EXPECT_EQ(std::get<records::TextPart>(messages[1].content.at(1)).text, "Hello back");
  auto usage = stored_run(run_id).usage;
  ASSERT_TRUE(usage);
  // The script names only the 7 output tokens, in message_delta. The 10 input tokens come with the
  // bare message_start, so the stored usage has to be merged from both events.
  EXPECT_EQ(usage->input_tokens, 10u);
  EXPECT_EQ(usage->output_tokens, 7u);
  expect_history_stable();
}

// The first turn ends with one call that succeeds and one that fails. The failure does not end the
// run; it goes to the model as a result like the other. The expected events also show the calls
// running one after the other, each with its ending and result message before the next one starts.
TEST_F(EngineTest, ToolCallThenTextTakesTwoTurns) {
  auto run_id = send("Use the tool");
  script(nlohmann::json::array(
      {{{"route", "chat"},
        {"openai",
         {{{"text", "Checking."}},
          {{"tool_call", {{"id", "call_1"}, {"name", "echo"}, {"arguments", {{"value", 42}}}}}},
          {{"tool_call",
            {{"index", 1}, {"id", "call_2"}, {"name", "broken"}, {"arguments", nlohmann::json::object()}}}},
          {{"finish", "tool_calls"}}}}},
       {{"route", "chat"}, {"openai", {{{"text", "Done: 42"}}, {{"finish", "stop"}}}}}}));
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_delta*", "assistant_message_completed",
                                  "tool_call_started", "tool_call_completed", "message_created", "tool_call_started",
                                  "tool_call_failed", "message_created", "assistant_delta*",
                                  "assistant_message_completed", "run_completed"}));

  auto calls = stored_tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(calls[0].status, records::ToolCallStatus::Completed);
  EXPECT_EQ(calls[0].result, (nlohmann::json{{"value", 42}}));
  EXPECT_EQ(calls[1].status, records::ToolCallStatus::Failed);
  EXPECT_EQ(calls[1].error, "the tool broke");

  // The second request carries both results, the failure as {"error": ...}.
  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<nlohmann::json> tool_messages;
  for (auto& m : bodies[1]["messages"])
    if (m["role"] == "tool") tool_messages.push_back(m);
  ASSERT_EQ(tool_messages.size(), 2u);
  EXPECT_EQ(tool_messages[0]["tool_call_id"], "call_1");
  EXPECT_EQ(tool_messages[1]["tool_call_id"], "call_2");
  EXPECT_NE(tool_messages[1]["content"].get<std::string>().find("the tool broke"), std::string::npos);
  EXPECT_EQ(stored_messages().size(), 5u);  // user, assistant, two results, assistant
  expect_history_stable();
}

// A number past a double's range in a tool call's arguments: the call fails where it was
// read and nothing runs; the model sees which number to send again, and its own text.
TEST_F(EngineTest, AToolCallHoldingANumberPastADoublesRangeFailsWithoutRunning) {
  auto run_id = send("Use the tool");
  // Kept as text, because nlohmann's parser refuses 1e400 as out of range and the arguments could
  // not be given as a json object like those of the other tests.
  const std::string arguments = R"({"value":1e400})";
  script(nlohmann::json::array(
      {{{"route", "chat"},
        {"openai",
         {{{"tool_call", {{"id", "call_1"}, {"name", "echo"}, {"arguments", arguments}}}},
          {{"finish", "tool_calls"}}}}},
       {{"route", "chat"}, {"openai", {{{"text", "I will send it in range."}}, {{"finish", "stop"}}}}}}));
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());

  // Built by the library function itself, so the test pins where the refusal appears, in the
  // stored call and in the model's result, and leaves its wording free.
  const std::string refusal = vexa::json::tool_arguments_out_of_range("echo", "1e400");
  auto calls = stored_tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, records::ToolCallStatus::Failed);
  EXPECT_EQ(calls[0].error, refusal);
  // The text is wrapped as a string under invalid_json: params stay valid JSON, and what the model
  // wrote is kept to the letter.
  EXPECT_EQ(calls[0].params, (nlohmann::json{{"invalid_json", arguments}}));

  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::string sent_arguments, result;
  for (auto& m : bodies[1]["messages"]) {
    if (m["role"] == "assistant" && m.contains("tool_calls"))
      sent_arguments = m["tool_calls"][0]["function"]["arguments"].get<std::string>();
    if (m["role"] == "tool") result = m["content"].get<std::string>();
  }
  // Arguments travel as a string holding JSON, so they are parsed before the comparison. The model
  // gets back the wrapped form, not the bare text with the number that cannot be read.
  EXPECT_EQ(nlohmann::json::parse(sent_arguments), (nlohmann::json{{"invalid_json", arguments}}));
  // The content of a tool message is JSON inside a string too, with the tool's outcome under its
  // payload key.
  EXPECT_EQ(nlohmann::json::parse(result)["payload"], (nlohmann::json{{"error", refusal}}));
  expect_history_stable();
}

// Three turns, the first two of which call a tool under the same id, call_0. The second call is
// stored as call_0-2, since a second row under call_0 would mix up the two calls and their
// results.
TEST_F(EngineTest, ReusedToolCallIdsAreStoredApart) {
  auto run_id = send("Twice");
  auto call = [](const char* name) {
    return nlohmann::json{
        {"route", "chat"},
        {"openai",
         {{{"tool_call", {{"id", "call_0"}, {"name", name}, {"arguments", {{"n", 1}}}}}}, {{"finish", "tool_calls"}}}}};
  };
  script(nlohmann::json::array(
      {call("echo"), call("echo"), {{"route", "chat"}, {"openai", {{{"text", "ok"}}, {{"finish", "stop"}}}}}}));
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  auto calls = stored_tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_0");
  EXPECT_EQ(calls[1].id, "call_0-2");
  // Stored apart, each call's card finds its own row; the model is answered under its own id.
  std::vector<std::string> stored_ids;
  for (auto& m : stored_messages())
    for (auto& p : m.content) {
      if (auto* u = std::get_if<records::ToolUsePart>(&p)) stored_ids.push_back("use:" + u->tool_call_id);
      if (auto* r = std::get_if<records::ToolResultPart>(&p)) stored_ids.push_back("result:" + r->tool_call_id);
    }
  EXPECT_EQ(stored_ids, (std::vector<std::string>{"use:call_0", "result:call_0", "use:call_0-2", "result:call_0-2"}));
  // The last request carries the whole history, so both calls and both results can be read from
  // it. With the id repeated, the order matters: each result has to follow its own call directly
  // for the model to tell them apart.
  auto last = model_bodies().back()["messages"];
  std::vector<std::string> sent_ids;
  for (auto& m : last) {
    if (m.contains("tool_calls"))
      for (auto& c : m["tool_calls"]) sent_ids.push_back("use:" + c["id"].get<std::string>());
    if (m["role"] == "tool") sent_ids.push_back("result:" + m["tool_call_id"].get<std::string>());
  }
  EXPECT_EQ(sent_ids, (std::vector<std::string>{"use:call_0", "result:call_0", "use:call_0", "result:call_0"}));
  expect_history_stable();
}

// The error arrives as an event inside a stream that opened normally, so it is found while reading
// and not from an HTTP status. The provider's words must reach both the returned error and the
// stored run.
TEST_F(EngineTest, ErrorEventInTheStreamFailsTheRun) {
  auto run_id = send("Hello");
  script({{"route", "chat"}, {"openai", {{{"error", {{"message", "upstream exploded"}, {"type", "server_error"}}}}}}});
  auto out = run(run_id);
  ASSERT_FALSE(out);
  EXPECT_NE(fmt_run_start_error(out.error()).find("upstream exploded"), std::string::npos);
  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Failed);
  EXPECT_NE(stored.error.value_or("").find("upstream exploded"), std::string::npos);
  // The unanswered question and the empty placeholder are gone.
  EXPECT_EQ(event_types(),
            (Types{"run_started", "message_created", "run_failed", "message_deleted", "message_deleted"}));
  EXPECT_TRUE(stored_messages().empty());
  EXPECT_FALSE(session_busy());
}

// A stream whose last event no blank line closes: that event is dropped, as event streams
// are read, and the run says so, in the log and as a notice of its own.
TEST_F(EngineTest, AReplyWhoseLastEventIsNeverClosedCompletesWithANotice) {
  // Raw wire text, because the missing blank line at the end is the point. " world" sits in the
  // unclosed event and must not be stored, which leaves "Hello" as the reply on both wires.
  const std::pair<const char*, std::string> wires[] = {
      {"openai", R"(data: {"choices":[{"delta":{"content":"Hello"}}]})"
                 "\n\n"
                 R"(data: {"choices":[{"delta":{"content":" world"}}]})"},
      {"anthropic",
       "event: message_start\n"
       R"(data: {"type":"message_start","message":{"usage":{"input_tokens":1}}})"
       "\n\nevent: content_block_delta\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"
       "\n\nevent: content_block_delta\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" world"}})"},
  };
  for (const auto& [protocol, body] : wires) {
    SCOPED_TRACE(protocol);
    use_protocol(protocol);
    // Has to exist before the run to catch its lines. A new capture for each protocol keeps the
    // first pass's line from satisfying the second pass's check.
    vexa::testing::LogCapture logs({"vexa_lib::assistant::providers"});
    auto run_id = send("Hello");
    script({{"route", protocol == std::string("openai") ? "chat" : "messages"}, {"chunks", {body}}});
    auto out = run(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error());
    auto stored = stored_run(run_id);
    EXPECT_EQ(stored.status, records::RunStatus::CompletedWithWarnings);
    ASSERT_EQ(stored.notices.size(), 1u);
    EXPECT_EQ(stored.notices[0].kind, records::RunNoticeKind::ReplyCut);
    EXPECT_THAT(stored.notices[0].message, ::testing::HasSubstr("the reply may be cut short"));
    auto messages = stored_messages();
    ASSERT_FALSE(messages.empty());
    // Both passes share one session, so the reply of this pass is the newest message and not a
    // fixed index.
    EXPECT_EQ(std::get<records::TextPart>(messages.back().content.at(0)).text, "Hello");
    EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("ended inside an event")));
  }
}

// The replies of tests/node/fixtures/reply_ends.json, which the official client packages
// read too (node_reply_ends): one is whole only when its wire says so (OpenAI: a finish or the
// end marker; Anthropic: the message's stop). One cut short between two events, or inside
// one, keeps its text and ends with the notice; a whole one gets none, whatever unclosed
// bytes follow its end. An OpenAI refusal is the reply's text.
TEST_F(EngineTest, AReplyIsWholeOnlyWhenItsWireSaysSo) {
  // The path starts from the source directory, so the test does not depend on where it is started.
  // If the file cannot be read, the parse throws and the test fails.
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/tests/node/fixtures/reply_ends.json");
  const auto cases = nlohmann::json::parse(in);
  // Guards against a fixture that has shrunk or been emptied, with which the loop below would pass
  // while checking little or nothing.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string wire = c["wire"];
    use_protocol(wire);
    auto run_id = send("Hello");
    script({{"route", wire == "openai" ? "chat" : "messages"}, {"chunks", {c["body"]}}});
    auto out = run(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error());
    auto stored = stored_run(run_id);
    if (c["whole"].get<bool>()) {
      EXPECT_EQ(stored.status, records::RunStatus::Completed);
      EXPECT_TRUE(stored.notices.empty());
    } else {
      EXPECT_EQ(stored.status, records::RunStatus::CompletedWithWarnings);
      ASSERT_EQ(stored.notices.size(), 1u);
      EXPECT_EQ(stored.notices[0].kind, records::RunNoticeKind::ReplyCut);
      EXPECT_THAT(stored.notices[0].message, ::testing::HasSubstr("the reply may be cut short"));
    }
    auto messages = stored_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().role, records::MessageRole::Assistant);
    // Checked for whole and cut replies alike: a cut changes the status and adds the notice, but
    // takes away none of the text that arrived.
    EXPECT_EQ(std::get<records::TextPart>(messages.back().content.at(0)).text, c["text"].get<std::string>());
  }
}

// What counts is whether an event arrived at all, not whether the reply has text. A page, an empty
// body and comment lines contain no event and fail the run; a lone end marker is an event, so that
// run completes although it says nothing.
TEST_F(EngineTest, AnAnswerWithoutAnyEventFailsTheRun) {
  struct Case {
    const char* what;
    nlohmann::json entry;
    bool fails;
  };
  // The case that completes has to stay last: it leaves messages in the shared session, while the
  // failing cases expect the session to be empty after them.
  const Case cases[] = {
      {"a web page", {{"route", "chat"}, {"body", "<html><body>Sign in to the proxy</body></html>"}}, true},
      {"an empty body", {{"route", "chat"}, {"body", ""}}, true},
      {"only comments", {{"route", "chat"}, {"chunks", {": keep-alive\n\n", ": still here\n\n"}}}, true},
      {"only the end marker", {{"route", "chat"}, {"openai", {"[DONE]"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run_id = send("Hello");
    script(c.entry);
    auto out = run(run_id);
    auto stored = stored_run(run_id);
    if (c.fails) {
      ASSERT_FALSE(out);
      EXPECT_EQ(stored.status, records::RunStatus::Failed);
      EXPECT_EQ(stored.error.value_or(""), "No response received from provider");
      // The unanswered question goes back to the user instead of waiting for a reply.
      EXPECT_TRUE(stored_messages().empty());
    } else {
      ASSERT_TRUE(out) << fmt_run_start_error(out.error());
      EXPECT_EQ(stored.status, records::RunStatus::Completed);
      EXPECT_FALSE(stored_messages().empty());
    }
    EXPECT_FALSE(session_busy());
  }
}

TEST_F(EngineTest, ContextLimitAtOpenCompactsOnceAndRetries) {
  // An exchange from before the run gives the compaction something to replace; the retry is later
  // checked for its absence.
  add_message(records::MessageRole::User, "Earlier question");
  add_message(records::MessageRole::Assistant, "Earlier answer");
  auto run_id = send("And now?");
  script(nlohmann::json::array(
      {{{"route", "chat"}, {"status", 400}, {"body", {{"error", {{"message", "prompt is too long: 9000 tokens"}}}}}},
       {{"route", "chat"}, {"openai", {{{"text", "  The user asked things.  "}}, {{"finish", "stop"}}}}},
       {{"route", "chat"}, {"openai", {{{"text", "Fresh answer"}}, {{"finish", "stop"}}}}}}));
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  // The refused turn's empty reply goes before the compaction; the retry stores its own.
  EXPECT_EQ(event_types(),
            (Types{"run_started", "message_created", "message_deleted", "session_compacted", "message_created",
                   "assistant_delta*", "assistant_message_completed", "run_completed"}));
  // Index 3 is session_compacted, the fourth event in the list checked above.
  auto compacted = events()[3]["event"]["payload"];
  EXPECT_EQ(compacted["compaction"]["trigger"], "error_recovery");
  EXPECT_EQ(compacted["compaction"]["status"], "completed");
  std::string summary = compacted["summary_message"]["content"][0]["text"];
  // The scripted summary has two spaces on either side. They are trimmed and an introduction goes
  // in front, so the test looks at the end of the text.
  EXPECT_TRUE(summary.ends_with("\n\nThe user asked things."));

  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The middle request asks for the summary and carries an output limit of its own.
  EXPECT_EQ(bodies[1]["max_completion_tokens"], 4096);
  // The retry sends the summary in place of the compacted stretch.
  auto retry = bodies[2]["messages"];
  ASSERT_GE(retry.size(), 3u);
  // The normal system prompt is at index 0, so this is a second system message, ahead of the
  // conversation.
  EXPECT_EQ(retry[1]["role"], "system");
  EXPECT_NE(retry.dump().find("Conversation summary generated by VEXA compaction."), std::string::npos);
  // If the compacted question were still sent beside its summary, the retry would be longer than
  // the request just refused.
  EXPECT_EQ(retry.dump().find("Earlier question"), std::string::npos);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed);
  expect_history_stable();
}

// Compaction is tried once in a run. The scripted answers are a refusal, a summary and another
// refusal, and the last one ends the run with an explanation instead of starting a second round.
TEST_F(EngineTest, SecondContextLimitFailsWithTheExplanation) {
  add_message(records::MessageRole::User, "Earlier question");
  add_message(records::MessageRole::Assistant, "Earlier answer");
  auto run_id = send("And now?");
  // The body is plain text here, where the test before sends a JSON error: the limit has to be
  // recognised in either form.
  nlohmann::json too_long = {{"route", "chat"}, {"status", 400}, {"body", "prompt is too long"}};
  script(nlohmann::json::array(
      {too_long, {{"route", "chat"}, {"openai", {{{"text", "Summary"}}, {{"finish", "stop"}}}}}, too_long}));
  auto out = run(run_id);
  ASSERT_FALSE(out);
  auto error = stored_run(run_id).error.value_or("");
  EXPECT_TRUE(error.starts_with("The request could not complete because the conversation context is too large"))
      << error;
  EXPECT_FALSE(session_busy());
}

// The wording, "too many tokens", comes close to that of a context limit. Taking it for one would
// compact the conversation and send another request to a service that has just asked for fewer, so
// the run has to fail after a single request.
TEST_F(EngineTest, RateLimitIsNotTakenForAContextLimit) {
  auto run_id = send("Hi");
  script({{"route", "chat"},
          {"status", 429},
          {"body", "Rate limit reached on tokens per min (TPM): too many tokens requested"}});
  auto out = run(run_id);
  ASSERT_FALSE(out);
  EXPECT_EQ(model_bodies().size(), 1u);  // no compaction request
  EXPECT_EQ(event_types(),
            (Types{"run_started", "message_created", "run_failed", "message_deleted", "message_deleted"}));
  EXPECT_TRUE(stored_run(run_id).error.value_or("").starts_with("provider request failed: HTTP 429"));
}

// A failed run keeps what its error is: stored with the text and carried by run_failed, so
// the page shows a usage limit as one, whatever the words.
TEST_F(EngineTest, AFailedRunIsStoredAndAnnouncedWithItsErrorKind) {
  struct Case {
    const char* what;
    nlohmann::json entry;
    const char* kind;
  };
  // The quota message comes as a stream event without a telling HTTP status, yet gets the same
  // kind as a 429. A refused key is filed by its status, and failures with neither a status nor a
  // known wording fall under "other".
  const Case cases[] = {
      {"HTTP 429",
       {{"route", "chat"}, {"status", 429}, {"body", {{"error", {{"message", "slow down"}}}}}},
       "rate_limited"},
      {"an error event naming a quota",
       {{"route", "chat"}, {"openai", {{{"error", {{"message", "You exceeded your current quota"}}}}}}},
       "rate_limited"},
      {"HTTP 401", {{"route", "chat"}, {"status", 401}, {"body", "bad key"}}, "provider_status"},
      {"an error event", {{"route", "chat"}, {"openai", {{{"error", {{"message", "upstream exploded"}}}}}}}, "other"},
      {"a web page", {{"route", "chat"}, {"body", "<html><body>Sign in to the proxy</body></html>"}}, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run_id = send("Hi");
    script(c.entry);
    ASSERT_FALSE(run(run_id));
    auto stored = stored_run(run_id);
    EXPECT_EQ(stored.status, records::RunStatus::Failed);
    ASSERT_TRUE(stored.error_kind);
    EXPECT_EQ(error_kind_name(*stored.error_kind), c.kind);
    auto all = events();
    // One fixture serves all five cases, so the event is matched by its run id and not by its
    // place in the list. The check that follows has to come before the iterator is read, as end()
    // must not be dereferenced.
    auto failed = std::find_if(all.begin(), all.end(), [&](const nlohmann::json& e) {
      return e["event"]["type"] == "run_failed" && e["event"]["payload"]["run"]["id"] == run_id;
    });
    ASSERT_NE(failed, all.end());
    EXPECT_EQ((*failed)["event"]["payload"]["run"]["errorKind"], c.kind);
    // The event and the stored run have to agree, so a page shows the same error live as after a
    // reload.
    EXPECT_EQ((*failed)["event"]["payload"]["run"]["error"], stored.error.value_or(""));
  }
}

// The server sends two of the three pieces and then keeps the stream open, so nothing but the
// cancel can end this run.
TEST_F(EngineTest, CancelDuringStreamingKeepsTheStreamedText) {
  auto run_id = send("Talk");
  script({{"route", "chat"},
          {"openai", {{{"text", "Partial "}}, {{"text", "answer"}}, {{"text", " never sent"}}}},
          {"stall_after", 2},
          {"end", false}});
  auto done = start(run_id);
  ASSERT_TRUE(wait_for_event("assistant_delta"));
  auto until = std::chrono::steady_clock::now() + 10s;
  // The first delta alone is not enough: a cancel after "Partial " would store less than the test
  // expects. The loop waits for both pieces, for at most ten seconds.
  while (streamed_text("assistant_delta") != "Partial answer" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  cancel_.cancel();
  // Comes before get(), which would block for as long as the run hangs.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "cancel did not end the run promptly";
  auto out = done.get();
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_delta*", "assistant_message_completed",
                                  "run_cancelled"}));
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<records::TextPart>(messages[1].content.at(0)).text, "Partial answer");
  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Cancelled);
  // A cancel counts as an ending and not as an error: the call returns a value and the run stores
  // no error text.
  EXPECT_FALSE(stored.error);
  expect_history_stable();
}

// Thinking and text count together against the bound of a reply; what came until the
// bound is stored, announced delta by delta with its offset, and the run fails saying so.
TEST_F(EngineTest, AReplyStopsAtItsBoundWithThinkingAndTextKept) {
  const std::size_t bound = providers::kMaxReplyBytes;
  // 64 pieces of 64 KiB make 4 MiB of thinking, half of the 8 MiB bound. The text gets the other
  // half, so a reader that counted each kind by itself would run well past the expected point.
  const std::string thought(64 * 1024, 't');
  std::string word;  // four bytes, three UTF-16 units, a thousand times
  for (int i = 0; i < 1000; ++i) word += "w\xC3\xA9 ";
  nlohmann::json items = {{{"role", "assistant"}}};
  for (int i = 0; i < 64; ++i) items.push_back({{"reasoning", thought}});  // 4 MiB of thinking
  auto run_id = send("Think, then talk for ever");
  // The endless text is scripted up to four times the bound, so the reader's limit stops the reply
  // and not the end of the script.
  script({{"route", "chat"}, {"openai", items}, {"endless", {{"text", word}}}, {"endless_bytes", 4 * bound}});
  auto out = run(run_id);
  ASSERT_FALSE(out);
  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Failed);
  EXPECT_EQ(stored.error.value_or(""),
            "The model's reply passed 8 MiB and was stopped there; what it wrote until then "
            "is kept.");

  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u) << "the question and its answer stay";
  ASSERT_EQ(messages[1].content.size(), 2u);
  const auto& thinking = std::get<records::ThinkingPart>(messages[1].content[0]).text;
  const auto& text = std::get<records::TextPart>(messages[1].content[1]).text;
  EXPECT_EQ(thinking.size(), 64 * thought.size());
  // The sum can meet the bound exactly because the cut falls between characters: the 4,194,304
  // bytes left for text are 1,048 words of 4,000 bytes and 2,304 bytes more, all multiples of the
  // four-byte unit. A word with another byte length could leave the cut inside the two-byte
  // letter.
  EXPECT_EQ(thinking.size() + text.size(), bound);
  EXPECT_EQ(text.substr(0, word.size()), word);
  EXPECT_EQ(streamed_text("assistant_thinking_delta"), thinking);
  EXPECT_EQ(streamed_text("assistant_delta"), text);
  // Each delta says where it starts, in UTF-16 units of its own kind's text.
  std::map<std::string, std::uint64_t> next;
  // `next` holds, for each kind of delta, the offset at which the following one must start; a kind
  // not seen yet starts at 0. One word is 4,000 bytes but 3,000 UTF-16 units, so offsets counted
  // in bytes would be wrong from the second delta on.
  for (auto& e : events()) {
    std::string type = e["event"]["type"];
    if (!type.ends_with("_delta")) continue;
    const auto& payload = e["event"]["payload"];
    // A payload without an offset yields 2^62, which matches no real position. With 0 as the
    // fallback, a missing offset would pass for the first delta of its kind.
    ASSERT_EQ(payload.value("offset", std::uint64_t{1} << 62), next[type]) << type;
    next[type] += utf16_length(payload["text"].get<std::string>());
  }
  // Closes the chain: the last delta ends where the stored text ends, so nothing is missing after
  // it.
  EXPECT_EQ(next["assistant_delta"], utf16_length(text));
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_thinking_delta*", "assistant_delta*",
                                  "assistant_message_completed", "run_failed"}));
  // The model's stream was dropped there.
  auto chat = requests().back();
  EXPECT_TRUE(chat.value("aborted", false));
  EXPECT_FALSE(session_busy());
}

// A reply that only keeps its stream alive ends at the limit of time without progress,
// with what it wrote before kept.
TEST_F(EngineTest, AReplyThatOnlyKeepsItsStreamAliveEndsAtTheTimeLimit) {
  auto settings = providers::provider_http_settings();
  auto shortened = settings;
  // A keep-alive comment is scripted every 20 ms, about fifteen within this limit. Bytes therefore
  // keep coming and a timeout on silence would not fire; the run can end only because comments do
  // not count as progress.
  shortened.progress_timeout = std::chrono::milliseconds(300);
  providers::set_provider_http_settings(shortened);
  auto run_id = send("Say something, then nothing");
  script({{"route", "chat"},
          {"openai", {{{"role", "assistant"}}, {{"text", "Hello"}}}},
          {"endless", {{"comment", "keep-alive"}}},
          {"endless_batch", 1},
          {"endless_delay_ms", 20},
          {"endless_bytes", 1 << 20}});
  auto out = run(run_id);
  // The settings are shared beyond this test, so they are put back right after the run. The ASSERT
  // lines below return on failure and would skip a restore placed after them.
  providers::set_provider_http_settings(settings);
  ASSERT_FALSE(out);
  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Failed);
  EXPECT_NE(stored.error.value_or("").find("The model sent no text, thinking or tool call for 300 ms"),
            std::string::npos)
      << stored.error.value_or("");
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<records::TextPart>(messages[1].content.at(0)).text, "Hello");
  EXPECT_FALSE(session_busy());
}

// While a reply streams, what the conversation's readers get is the reply so far, not
// its stored copy, which lags; once it ends they read the stored message again.
TEST_F(EngineTest, ReadersOfAStreamingReplyGetItsContentSoFar) {
  // The server stops after two of three pieces until the hold is released. That gives a steady
  // moment at which the reply is known to be "Partial answer" while the run is still going.
  auto run_id = send("Talk");
  script(
      {{"route", "chat"},
       {"openai", {{{"text", "Partial "}}, {{"text", "answer"}}, {{"text", ", then the rest."}}, {{"finish", "stop"}}}},
       {"stall_after", 2},
       {"hold", "rest"}});
  auto done = start(run_id);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (streamed_text("assistant_delta") != "Partial answer" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto reply = stored_messages().back();
  ASSERT_EQ(reply.role, records::MessageRole::Assistant);
  auto read = std::vector<records::AssistantMessage>{reply};
  // The overlay works in place on messages already read from the store. Whatever the stored copy
  // holds at this moment, the message with the live reply's id must come out with everything
  // streamed so far.
  app_.state().live_replies->overlay(read);
  EXPECT_EQ(json::to_compact(read[0].content), R"([{"type":"text","text":"Partial answer"}])");

  ASSERT_TRUE(release_hold("rest"));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  // Ended: an old copy read now stays as it is.
  app_.state().live_replies->overlay(read);
  // Had the ended reply stayed registered, this second overlay would have turned the old copy into
  // the full text.
  EXPECT_EQ(json::to_compact(read[0].content), R"([{"type":"text","text":"Partial answer"}])");
  EXPECT_EQ(std::get<records::TextPart>(stored_messages().back().content[0]).text, "Partial answer, then the rest.");
}

// The answer is delayed by 60 seconds, so the cancel comes before any of the reply exists. Ending
// within five seconds shows that the run abandons the open request and does not sit the delay out.
TEST_F(EngineTest, CancelWhileOpeningTheStreamDoesNotHang) {
  auto run_id = send("Talk");
  script({{"route", "chat"}, {"delay_ms", 60000}, {"openai", {{{"text", "late"}}}}});
  auto done = start(run_id);
  ASSERT_TRUE(wait_for_event("run_started"));
  cancel_.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "cancel did not end the run promptly";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Cancelled);
}

// One reply asks for two tools: the first waits for a permission that nobody gives, and the second
// is due after it. The cancel has to release the waiting call, withdraw its request from the table
// and keep the second call from starting.
TEST_F(EngineTest, CancelWhileAToolWaitsWithdrawsTheRequest) {
  auto run_id = send("Deploy it");
  script(
      {{"route", "chat"},
       {"openai",
        {{{"tool_call", {{"id", "call_p"}, {"name", "ask_permission"}, {"arguments", nlohmann::json::object()}}}},
         {{"tool_call", {{"index", 1}, {"id", "call_q"}, {"name", "echo"}, {"arguments", nlohmann::json::object()}}}},
         {{"finish", "tool_calls"}}}}});
  auto done = start(run_id);
  ASSERT_TRUE(wait_for_event("tool_call_started"));
  // The cancel comes once the request is pending: one before it would leave nothing to withdraw.
  auto& table = *app_.state().pending_permissions;
  // The table has an asynchronous mutex, so its size is read by a task on the runtime. The lambda
  // is kept in a variable because a coroutine reads its captures from the closure object, which
  // must outlive every run_sync on it.
  auto pending = [&table]() -> rt::Task<std::size_t> {
    auto lock = co_await table.mutex.lock();
    co_return table.requests.size();
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (run_sync(app_.runtime(), pending()) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  cancel_.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "cancel did not end the run promptly";
  ASSERT_TRUE(done.get());

  // The permission events may still be on their way when the run's future is ready, so they get a
  // wait of their own.
  until = std::chrono::steady_clock::now() + 5s;
  while (other_events("permissions://").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto permission_events = other_events("permissions://");
  ASSERT_EQ(permission_events.size(), 2u);
  // The request id is generated, so the first event is matched by its beginning. The second can be
  // compared whole and shows that nothing is left pending in the workspace.
  EXPECT_TRUE(permission_events[0].starts_with("permissions://resolved {\"requestId\":"));
  EXPECT_EQ(permission_events[1], R"(permissions://attention {"workspaceId":"ws-1","pendingCount":0})");

  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_message_completed", "tool_call_started",
                                  "tool_call_failed", "run_cancelled"}));
  auto calls = stored_tool_calls();
  ASSERT_EQ(calls.size(), 1u);  // the second call is never stored
  EXPECT_EQ(calls[0].status, records::ToolCallStatus::Failed);
  EXPECT_EQ(calls[0].error, "Run cancelled");
  // Ending the run writes no message: the question and the answer with its call stay.
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, records::MessageRole::Assistant);

  // The next request leaves out the calls that never got a result.
  cancel_ = CancellationToken();
  auto next = send("Try again");
  script({{"route", "chat"}, {"openai", {{{"text", "Again"}}, {{"finish", "stop"}}}}});
  ASSERT_TRUE(run(next));
  auto sent = model_bodies().back()["messages"];
  std::vector<std::string> roles;
  // Neither a call nor a tool message may remain. OpenAI's API refuses a request in which an
  // assistant's tool call has no result, so one cancelled call would otherwise block the session's
  // later turns.
  for (auto& m : sent) {
    roles.push_back(m["role"].get<std::string>());
    EXPECT_FALSE(m.contains("tool_calls")) << sent.dump();
  }
  EXPECT_EQ(roles.back(), "user");
  EXPECT_EQ(std::count(roles.begin(), roles.end(), "tool"), 0) << sent.dump();
  EXPECT_NE(sent.back().dump().find("Try again"), std::string::npos) << sent.dump();
}

// A message sent while the model is still silent is placed after the reply it did not
// get into, waits for the next run, and that run's request ends on the user's turn, on
// both wires (a request ending on the assistant's turn is a prefill to Anthropic).
TEST_F(EngineTest, AMessageSentWhileTheModelIsSilentComesAfterTheReplyAndWaitsForTheNextRun) {
  struct Wire {
    std::string protocol;
    nlohmann::json answer;
  };
  const Wire wires[] = {
      {"openai", {{"route", "chat"}, {"openai", {{{"text", "Echo one"}}, {{"finish", "stop"}}}}}},
      {"anthropic", {{"route", "messages"}, {"anthropic", {"message_start", {{"text", "Echo one"}}, "message_stop"}}}},
  };
  for (const auto& wire : wires) {
    SCOPED_TRACE(wire.protocol);
    use_protocol(wire.protocol);
    reset_server();
    const std::string first = "first of " + wire.protocol, later = "second of " + wire.protocol;
    auto run_id = send(first);
    auto silent = wire.answer;
    silent["hold_before"] = "silent " + wire.protocol;  // a released hold stays released
    script(silent);
    auto done = start(run_id);
    // Waits up to 1,000 times 10 ms for the first request to arrive. The second message must be
    // stored after that request was built; any earlier, the first turn would take it along and
    // there would be nothing left waiting.
    for (int i = 0; i < 1000 && model_bodies().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(model_bodies().size(), 1u);

    records::AssistantMessage second;
    second.id = new_uuid();
    second.session_id = session_.id;
    second.role = records::MessageRole::User;
    second.content = {records::TextPart{later}};
    second.created_at = now_ms() - 60'000;  // a clock set back is no way before the reply
    // The session is busy with the first run, so the message goes into the queue and does not
    // start a run of its own.
    auto queued = run_sync(app_.runtime(), repository::store_user_message(*db_, second, "conn", repository::NewRun{}));
    ASSERT_TRUE(queued && queued->queued());
    ASSERT_TRUE(release_hold("silent " + wire.protocol));
    auto out = done.get();
    ASSERT_TRUE(out) << fmt_run_start_error(out.error());
    // The held request left before the message was stored, so its body must not contain it.
    EXPECT_EQ(model_bodies()[0].dump().find(later), std::string::npos);

    auto messages = stored_messages();
    ASSERT_GE(messages.size(), 3u);
    auto text_of = [](const records::AssistantMessage& m) { return std::get<records::TextPart>(m.content[0]).text; };
    // The rows are counted from the end because the second wire's pass finds the first pass's
    // messages in the same session.
    const auto n = messages.size();
    EXPECT_EQ(text_of(messages[n - 3]), first);
    EXPECT_EQ(messages[n - 2].role, records::MessageRole::Assistant);
    EXPECT_EQ(text_of(messages[n - 2]), "Echo one");
    EXPECT_EQ(text_of(messages[n - 1]), later);

    // The follow-up takes the waiting message; its request ends on it.
    auto followup = run_sync(app_.runtime(), db_->run([&](db::Connection& c) {
      // The callback supplies the connection, protocol and model for the new run, and is used for
      // the message found waiting.
      return repository::start_followup_run_for_pending(
          c, session_.id, [&](const repository::QueuedAssistantMessage&) -> Result<repository::NewRun> {
            return repository::NewRun{.session_id = session_.id,
                                      .connection_id = "conn",
                                      .protocol_id = wire.protocol,
                                      .model_id = "stand-in-model"};
          });
    }));
    // Two checks in one: the first tells a database error from success, the second tells that a
    // message was waiting and a run was made for it.
    ASSERT_TRUE(followup && *followup);
    // It still names the first message, which is not what started this run.
    trigger_message_.reset();
    script(wire.answer);
    ASSERT_TRUE(run((*followup)->run.id));
    auto sent = model_bodies().back()["messages"];
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["role"], "user") << sent.dump();
    EXPECT_NE(sent.back().dump().find(later), std::string::npos) << sent.dump();
    // The reply stands between the two questions, so they must not be merged into one user turn;
    // the first one's text here would mean that the reply was misplaced.
    EXPECT_EQ(sent.back().dump().find(first), std::string::npos) << sent.dump();
  }
}

// The tool itself stores a user message while the run is going. The run takes it from the queue
// before its next request, so the same run answers it and no follow-up is needed.
TEST_F(EngineTest, MessageQueuedDuringARunIsAnsweredInTheNextTurn) {
  auto run_id = send("Start");
  script(nlohmann::json::array(
      {{{"route", "chat"},
        {"openai",
         {{{"tool_call", {{"id", "c1"}, {"name", "queue_message"}, {"arguments", {{"text", "Also this, please"}}}}}},
          {{"finish", "tool_calls"}}}}},
       {{"route", "chat"}, {"openai", {{{"text", "Both done"}}, {{"finish", "stop"}}}}}}));
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  EXPECT_EQ(event_types(),
            (Types{"run_started", "message_created", "assistant_message_completed", "tool_call_started",
                   "tool_call_completed", "message_created", "message_created", "queued_messages_delivered",
                   "assistant_delta*", "assistant_message_completed", "run_completed"}));
  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The queued message comes after the tool's result, so the request ends on the user's words.
  EXPECT_EQ(bodies[1]["messages"].back()["role"], "user");
  EXPECT_EQ(bodies[1]["messages"].back()["content"], "Also this, please");
  // The delivery is recorded under this run's id, which tells later readers which run took the
  // message.
  auto delivered = run_sync(app_.runtime(), repository::list_delivered_queued_messages(*db_, session_.id, run_id));
  ASSERT_TRUE(delivered);
  ASSERT_EQ(delivered->size(), 1u);
  expect_history_stable();
}

TEST_F(EngineTest, EveryFailedStartLeavesTheSessionIdle) {
  // A connection that disappeared, a CLI connection whose agent cannot start, a mismatched run.
  auto run_id = send("Hi");
  // The request is built by hand so that its connection can be changed after the run was stored.
  auto req = request(run_id);
  req.connection_id = "gone";
  auto out = run_sync(app_.runtime(), execute_assistant_run(context(), req));
  ASSERT_FALSE(out);
  EXPECT_EQ(fmt_run_start_error(out.error()), "provider not configured: gone");
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Failed);
  // A session left busy would queue the next message behind a run that has already ended, so the
  // second half of this test relies on it too.
  EXPECT_FALSE(session_busy());

  use_protocol("codex");
  auto cli_run = send("Hi again");
  auto cli = run(cli_run);
  ASSERT_FALSE(cli);
  EXPECT_EQ(stored_run(cli_run).status, records::RunStatus::Failed);
  // Only the presence of an error text is checked here, not its wording.
  EXPECT_FALSE(stored_run(cli_run).error.value_or("").empty());
  EXPECT_FALSE(session_busy());
}

// Even a run cancelled in advance announces its start, so the ending has a beginning to match. It
// stops before a reply row is created and before the model is asked.
TEST_F(EngineTest, RunStartedThenStoppedBeforeTheFirstTurn) {
  auto run_id = send("Hi");
  cancel_.cancel();
  ASSERT_TRUE(run(run_id));
  EXPECT_EQ(event_types(), (Types{"run_started", "run_cancelled"}));
  EXPECT_TRUE(model_bodies().empty());
}

// No user message triggers a scheduled run, so the engine writes the opening one itself. That
// accounts for one more message_created than in a run started by send.
TEST_F(EngineTest, ScheduledRunOpensWithItsOwnUserMessage) {
  repository::NewRun queued;
  queued.session_id = session_.id;
  queued.trigger = records::RunTrigger::Scheduled;
  queued.connection_id = "conn";
  queued.protocol_id = "openai";
  queued.model_id = "stand-in-model";
  auto stored = run_sync(app_.runtime(), repository::insert_assistant_run(*db_, queued));
  ASSERT_TRUE(stored) << stored.error();
  trigger_message_.reset();
  auto req = request(stored->id);
  req.trigger = records::RunTrigger::Scheduled;
  script({{"route", "chat"}, {"openai", {{{"text", "Pass done"}}, {{"finish", "stop"}}}}});
  ASSERT_TRUE(run_sync(app_.runtime(), execute_assistant_run(context(), req)));
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "message_created", "assistant_delta*",
                                  "assistant_message_completed", "run_completed"}));
  auto body = model_bodies().at(0);
  // A time follows this prefix, so the rest of the message cannot be compared with a fixed text.
  EXPECT_TRUE(body["messages"].back()["content"].get<std::string>().starts_with("--- New scheduled run at "));
  // The scheduled trigger also changes the system prompt, which tells the model that it is working
  // by itself.
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("This is an autonomous automation pass."),
            std::string::npos);
}

// One formatter serves these five alternatives. ProviderFailure wraps a ProviderError, whose own
// text follows the prefix; the others insert the id or message they carry unchanged.
TEST(RunErrorDisplay, EachVariantNamesItsSubject) {
  EXPECT_EQ(fmt_run_start_error(SessionNotFound{"s1"}), "session not found: s1");
  EXPECT_EQ(fmt_run_start_error(ProviderNotConfigured{"c1"}), "provider not configured: c1");
  EXPECT_EQ(fmt_run_start_error(RunConnectionMismatch{"r1"}), "run connection mismatch for run r1");
  EXPECT_EQ(fmt_run_start_error(ProviderFailure{providers::ProviderError::not_configured()}),
            "provider error: provider is not configured");
  EXPECT_EQ(fmt_run_start_error(Persistence{"disk full"}), "persistence error: disk full");
}

}  // namespace
}  // namespace run_test
}  // namespace vexa::assistant::testing
