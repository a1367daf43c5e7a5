#include "assistant/providers/anthropic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assistant/providers/provider_support.hpp"
#include "assistant/providers/requests_fixture.hpp"
#include "json/bounded.hpp"

namespace vexa::assistant::providers {
namespace anthropic_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vexa::testing::describe_events;
using vexa::testing::run_sync;
using vexa::testing::stream_all;
using vexa::testing::stream_to_error;
namespace fixture = vexa::testing::providers_fixture;

TEST(AnthropicUrls, SlashesTrimmedAndVersionNotDoubled) {
  struct Case {
    std::optional<std::string> base;
    std::string messages;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.anthropic.com/v1/messages"},
      {"https://gw.example///", "https://gw.example/v1/messages"},
      {"https://gw.example/v1", "https://gw.example/v1/messages"},
      {"https://api.minimax.io/anthropic", "https://api.minimax.io/anthropic/v1/messages"},
      {"//", "/v1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic_messages_url(c.base), c.messages) << c.base.value_or("(none)");
  EXPECT_EQ(anthropic_models_url(std::string("https://gw.example/v1/")), "https://gw.example/v1/models");
}

TEST(AnthropicBody, MessagesByRole) {
  namespace ar = records;
  auto body_of = [](std::vector<ProviderMessage> messages) {
    auto r = fixture::base("r");
    r.messages = std::move(messages);
    auto body = build_anthropic_request_body(r);
    return nlohmann::ordered_json{{"messages", body["messages"]},
                                  {"system", body.value("system", nlohmann::ordered_json())}}
        .dump();
  };
  using M = ProviderMessage;
  struct Case {
    const char* what;
    std::vector<ProviderMessage> messages;
    std::string expected;
  };
  const Case cases[] = {
      {"a lone system message",
       {M{ar::MessageRole::System, {ar::TextPart{"s"}}}},
       R"({"messages":[],"system":[{"type":"text","text":"s"}]})"},
      {"an empty system message adds no block",
       {M{ar::MessageRole::System, {ar::TextPart{""}}}, M{ar::MessageRole::System, {}}},
       R"({"messages":[],"system":null})"},
      {"same roles are not merged",
       {M{ar::MessageRole::User, {ar::TextPart{"a"}}}, M{ar::MessageRole::User, {ar::TextPart{"b"}}}},
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"text","text":"b"}]}],"system":null})"},
      {"unsigned thinking and empty text give no entry",
       {M{ar::MessageRole::Assistant, {ar::ThinkingPart{"t", std::nullopt}, ar::TextPart{""}}}},
       R"({"messages":[],"system":null})"},
      {"a user image missing from the images gives no entry",
       {M{ar::MessageRole::User, {ar::ImagePart{"nope", "p", "image/png", {}, {}, {}}}}},
       R"({"messages":[],"system":null})"},
      {"two results of one tool message share an entry",
       {M{ar::MessageRole::Tool, {ar::ToolResultPart{"a", 1, {}, {}}, ar::ToolResultPart{"b", "x", {}, {}}}}},
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"tool_result","tool_use_id":"b","content":"\"x\""}]}],"system":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.messages), c.expected) << c.what;
}

TEST(AnthropicBody, FixedMembers) {
  auto body = build_anthropic_request_body(fixture::text_request());
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("tools"));
  auto limited = build_anthropic_request_body(fixture::image_request());
  EXPECT_EQ(limited["max_tokens"], 4096);
  EXPECT_THAT(limited.dump(), HasSubstr(R"("temperature":0.699999988079071)"));
  auto r = fixture::base("r");
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_THAT(build_anthropic_request_body(r).dump(), HasSubstr(R"("temperature":null)"));
}

std::string event_block(const std::string& name, const nlohmann::json& data) {
  return "event: " + name + "\ndata: " + data.dump();
}

std::vector<std::string> parse_blocks(const std::vector<std::string>& blocks, bool end = false) {
  bool started = false;
  std::vector<PartialToolCall> calls;
  std::vector<ProviderStreamEvent> events;
  for (const auto& b : blocks)
    for (auto& e : parse_anthropic_sse_event(b, started, calls)) events.push_back(std::move(e));
  if (end)
    for (auto& e : flush_anthropic_tool_blocks(calls)) events.push_back(std::move(e));
  return describe_events(events);
}

TEST(AnthropicStream, EventsBecomeItems) {
  const auto start =
      event_block("message_start", {{"message", {{"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}}}});
  const auto text_start = event_block("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}}}});
  const auto delta = [](std::string type, std::string key, std::string value) {
    return event_block("content_block_delta", {{"index", 0}, {"delta", {{"type", type}, {key, value}}}});
  };
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one Started before the first Usage", {start, text_start}, {"started", "usage:9/1/-/-"}},
      {"deltas by type",
       {text_start, delta("text_delta", "text", "Hi"), delta("text_delta", "text", ""),
        delta("thinking_delta", "thinking", "hm"), delta("signature_delta", "signature", "sig"),
        event_block("content_block_stop", {{"index", 0}})},
       {"started", "text:Hi", "thinking:hm", "signature:sig"}},
      {"ping and nameless data give nothing",
       {"event: ping\ndata: {\"type\":\"ping\"}", "data: {\"type\":\"message_stop\"}", "event:ping\ndata: {}"},
       {}},
      {"the event name without the space", {"event:message_stop\ndata: {}"}, {"done"}},
      {"data pieces are joined and the JSON type is not read",
       {"event: message_stop\ndata: {\"type\":\ndata:\"other\"}"},
       {"done"}},
      {"message_delta usage, then the stop",
       {event_block("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 4}}}}),
        event_block("message_stop", nlohmann::json::object())},
       {"usage:-/4/-/-", "done"}},
      {"error events",
       {event_block("error", {{"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}),
        event_block("error", {{"error", {{"type", "x"}}}}), event_block("error", nlohmann::json::object())},
       {"error:Overloaded", "error:Unknown Anthropic API error", "error:Unknown Anthropic API error"}},
      {"unparsable data is skipped", {"event: content_block_delta\ndata: {oops", start}, {"started", "usage:9/1/-/-"}},
      {"a redacted thinking block is dropped",
       {event_block("content_block_start", {{"index", 0}, {"content_block", {{"type", "redacted_thinking"}}}})},
       {"started"}},
      {"CR LF line ends", {"event: message_stop\r\ndata: {}\r\n"}, {"done"}},
      {"CR line ends", {"event: message_stop\rdata: {}"}, {"done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_blocks(c.blocks), c.expected) << c.what;
}

TEST(AnthropicStream, ToolBlocksBecomeOneCallEach) {
  const auto tool_start = [](int index, std::string id, nlohmann::json input) {
    return event_block("content_block_start",
                       {{"index", index},
                        {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", "fs_read"}, {"input", input}}}});
  };
  const auto piece = [](int index, std::string json) {
    return event_block("content_block_delta",
                       {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", json}}}});
  };
  const auto stop = [](int index) { return event_block("content_block_stop", {{"index", index}}); };
  const std::string out_of_range_1e400 = vexa::json::tool_arguments_out_of_range("fs_read", "1e400");
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    bool end;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"input in two pieces at index 1",
       {tool_start(1, "t1", nlohmann::json::object()), piece(1, R"({"path":)"), piece(1, R"("a.txt"})"), stop(1)},
       false,
       {"started", R"(tool:t1/fs_read/{"path":"a.txt"})"}},
      {"no input deltas and an empty input",
       {tool_start(0, "t1", nlohmann::json::object()), stop(0)},
       false,
       {"started", "tool:t1/fs_read/{}"}},
      {"the start's own input",
       {tool_start(0, "t1", {{"q", 1}}), stop(0)},
       false,
       {"started", R"(tool:t1/fs_read/{"q":1})"}},
      {"a repeated stop emits the call once",
       {tool_start(0, "t1", nlohmann::json::object()), stop(0), stop(0)},
       false,
       {"started", "tool:t1/fs_read/{}"}},
      {"a delta for an unknown index is dropped", {piece(3, "{}"), stop(3)}, false, {}},
      {"data lines join with a line feed, not with nothing",
       {tool_start(1, "t1", nlohmann::json::object()), tool_start(10, "t10", nlohmann::json::object()),
        "event: content_block_delta\ndata: {\"index\":1\ndata: 0,\"delta\":{\"type\":\"input_json_delta\","
        "\"partial_json\":\"{\\\"a\\\":1}\"}}",
        stop(1), stop(10)},
       false,
       {"started", "tool:t1/fs_read/{}", "tool:t10/fs_read/{}"}},
      {"the stop of a text block gives nothing",
       {event_block("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}}}}), stop(0)},
       false,
       {"started"}},
      {"a block still open when the body ends is flushed",
       {tool_start(0, "t1", nlohmann::json::object()), piece(0, R"({"a":1})"),
        tool_start(1, "t2", nlohmann::json::object()), stop(1)},
       true,
       {"started", "tool:t2/fs_read/{}", R"(tool:t1/fs_read/{"a":1})"}},
      {"a stopped block is not flushed again",
       {tool_start(0, "t1", nlohmann::json::object()), stop(0)},
       true,
       {"started", "tool:t1/fs_read/{}"}},
      {"an index past the bound is dropped",
       {tool_start(100000000, "t9", nlohmann::json::object()), stop(100000000)},
       true,
       {"started"}},
      // A number past a double's range refuses the call, its text kept as it was sent,
      // whether it came in the pieces or in the start's own input (whose value no text
      // can write back).
      {"pieces holding a number past a double's range",
       {tool_start(0, "t1", nlohmann::json::object()), piece(0, R"({"limit":1e4)"), piece(0, "00}"), stop(0)},
       false,
       {"started", R"(tool:t1/fs_read/{"invalid_json":"{\"limit\":1e400}"} refused: )" + out_of_range_1e400}},
      {"a start's own input holding one",
       {"event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\","
        "\"name\":\"fs_read\",\"input\":{\"path\" : \"a\", \"limit\":1e400}}}",
        stop(0)},
       false,
       {"started",
        R"(tool:t1/fs_read/{"invalid_json":"{\"path\" : \"a\", \"limit\":1e400}"} refused: )" + out_of_range_1e400}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_blocks(c.blocks, c.end), c.expected) << c.what;
}

TEST(AnthropicStream, DeeplyNestedToolInputIsKept) {
  std::string nested = "1";
  for (int i = 0; i < 60; ++i) nested = R"({"a":)" + nested + "}";
  bool started = false;
  std::vector<PartialToolCall> calls;
  parse_anthropic_sse_event(
      "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\","
      "\"name\":\"n\",\"input\":" +
          nested + "}}",
      started, calls);
  auto events = parse_anthropic_sse_event("event: content_block_stop\ndata: {\"index\":0}", started, calls);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::ToolCall>(events[0]).arguments, nlohmann::json::parse(nested));
}

TEST(AnthropicModels, DisplayNameOrId) {
  auto entry = [](const char* text) { return parse_anthropic_model_entry(nlohmann::json::parse(text)); };
  EXPECT_EQ(json::to_compact(*entry(R"({"id":"a"})")),
            R"({"id":"a","displayName":"a","supportsTools":true,"supportsImages":true})");
  EXPECT_FALSE(entry(R"({"display_name":"B"})"));
  EXPECT_EQ(entry(R"({"id":"c","display_name":"C"})")->display_name, "C");
}

// ---------------------------------------------------------------- against the stand-in

class AnthropicAdapter : public vexa::testing::ModelServerSuite {
 protected:
  void SetUp() override {
    ModelServerSuite::SetUp();
    connection_.id = "a1";
    connection_.protocol_id = "anthropic";
    connection_.provider_id = "custom-anthropic";
    connection_.secret_ref = "provider-connection::a1";
    connection_.base_url = server().base_url() + "/v1";
    ASSERT_TRUE(platform::store_provider_secret(*store_->inner, connection_.secret_ref, "sk-ant-secret-key"));
  }

  ProviderChatRequest hello() {
    auto r = fixture::base("run-1");
    r.messages = {fixture::message(records::MessageRole::User, {records::TextPart{"hi"}})};
    return r;
  }

  std::shared_ptr<vexa::testing::FlakyStore> store_ = std::make_shared<vexa::testing::FlakyStore>();
  std::unique_ptr<ProviderTransport> transport_ = new_anthropic_transport(store_);
  ProviderConnection connection_;
};

TEST_F(AnthropicAdapter, GoldenRequestBodiesAreSentByteForByte) {
  for (const auto& g : fixture::golden_requests()) {
    ASSERT_TRUE(server().reset());
    stream_all(runtime_, *transport_, connection_, g.request);
    auto recorded = requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["path"], "/v1/messages");
    vexa::testing::expect_golden("anthropic." + g.name + ".json", recorded[0]["body"].get<std::string>());
  }
}

TEST_F(AnthropicAdapter, StreamsAReplyWithItsHeaders) {
  script({{"route", "messages"},
          {"anthropic",
           {{{"message_start", {{"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}},
            "ping",
            {{"thinking", {"mull"}}, {"signature", "c2ln"}},
            {{"text", {"Hel", "lo"}}},
            {{"tool_use", {{"id", "toolu_1"}, {"name", "fs_read"}, {"input", {{"path", "a"}}}, {"pieces", 3}}}},
            {{"message_delta", {{"usage", {{"output_tokens", 7}}}}}},
            "message_stop"}}});
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre("started", "usage:12/1/-/-", "thinking:mull", "signature:c2ln", "text:Hel", "text:lo",
                          R"(tool:toolu_1/fs_read/{"path":"a"})", "usage:-/7/-/-", "done"));
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["path"], "/v1/messages");
  EXPECT_EQ(r[0]["headers"]["x-api-key"], "sk-ant-secret-key");
  EXPECT_EQ(r[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(r[0]["headers"].contains("authorization"));
}

TEST_F(AnthropicAdapter, AToolCallWhoseArgumentsNeverEndStopsAtTheReplysBound) {
  script({{"route", "messages"},
          {"anthropic", {"message_start"}},
          {"endless", vexa::testing::endless_tool_arguments()},
          {"endless_bytes", 4 * kMaxReplyBytes}});
  EXPECT_THAT(stream_to_error(runtime_, *transport_, connection_, hello()),
              ElementsAre("started", "usage:10/1/-/-", "error:" + tool_arguments_too_long_error()));
}

TEST_F(AnthropicAdapter, KeyProblemsStopBeforeAnyRequest) {
  store_->fail_read = true;
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre("open:provider request failed: Failed to read API key: the keyring is locked"));
  store_->fail_read = false;
  ASSERT_TRUE(platform::delete_provider_secret(*store_, connection_.secret_ref));
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()), ElementsAre("open:provider is not configured"));
  auto models = run_sync(runtime_, transport_->list_models(connection_));
  ASSERT_FALSE(models);
  EXPECT_EQ(fmt_provider_error(models.error()), "provider is not configured");
  EXPECT_TRUE(requests().empty());
}

TEST_F(AnthropicAdapter, RefusedRequestsNeverShowTheKey) {
  script({{"route", "messages"}, {"status", 401}, {"body", "invalid x-api-key sk-ant-secret-key"}});
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre("open:provider request failed: HTTP 401 Unauthorized: invalid x-api-key [redacted]"));
}

TEST_F(AnthropicAdapter, ListsModelsFromEachKindOfEndpoint) {
  script({{"route", "models"},
          {"body",
           {{"data", {{{"id", "m1"}}, {{"display_name", "no id"}}, {{"id", "m2"}, {"display_name", "Model Two"}}}},
            {"has_more", true}}}});
  auto models = run_sync(runtime_, transport_->list_models(connection_));
  ASSERT_TRUE(models) << fmt_provider_error(models.error());
  EXPECT_EQ(json::to_compact(*models),
            R"([{"id":"m1","displayName":"m1","supportsTools":true,"supportsImages":true},)"
            R"({"id":"m2","displayName":"Model Two","supportsTools":true,"supportsImages":true}])");
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["path"], "/v1/models");
  EXPECT_EQ(r[0]["query"], "");
  EXPECT_EQ(r[0]["headers"]["x-api-key"], "sk-ant-secret-key");

  script({{"route", "models"}, {"body", {{"data", {{"not", "an array"}}}}}});
  models = run_sync(runtime_, transport_->list_models(connection_));
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->empty());

  script({{"route", "models"}, {"status", 529}, {"body", "busy"}});
  models = run_sync(runtime_, transport_->list_models(connection_));
  ASSERT_FALSE(models);
  EXPECT_EQ(fmt_provider_error(models.error()), "provider request failed: HTTP 529 <unknown status code>: busy");
}

}  // namespace
}  // namespace anthropic_test
}  // namespace vexa::assistant::providers
