#include "assistant/providers/openai.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assistant/providers/provider_support.hpp"
#include "assistant/providers/requests_fixture.hpp"
#include "json/bounded.hpp"
#include "util/http.hpp"

namespace vexa::assistant::providers {
namespace openai_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vexa::testing::describe_events;
using vexa::testing::run_sync;
using vexa::testing::stream_all;
using vexa::testing::stream_to_error;
namespace fixture = vexa::testing::providers_fixture;

TEST(OpenAiUrls, VersionSegmentIsNeverDoubled) {
  struct Case {
    std::optional<std::string> base;
    std::string chat;
    std::string models;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.openai.com/v1/chat/completions", "https://api.openai.com/v1/models"},
      {"https://h.example/v1/", "https://h.example/v1/chat/completions", "https://h.example/v1/models"},
      {"https://h.example/v1beta", "https://h.example/v1beta/v1/chat/completions",
       "https://h.example/v1beta/v1/models"},
      {"http://localhost:11434", "http://localhost:11434/v1/chat/completions", "http://localhost:11434/v1/models"},
      {"https://h.example/api/v1///", "https://h.example/api/v1/chat/completions", "https://h.example/api/v1/models"},
      {"///", "/v1/chat/completions", "/v1/models"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openai_chat_url(c.base), c.chat) << c.base.value_or("(none)");
    EXPECT_EQ(openai_models_url(c.base), c.models) << c.base.value_or("(none)");
  }
}

TEST(OpenAiBody, MessageFormsByRole) {
  namespace ar = records;
  // The key is the image part's id. The data URL takes its media type from this entry, not from
  // the part: the user row says image/jpeg and still yields image/png. A part whose id has no
  // entry is left out.
  const std::map<std::string, EncodedImage> images = {{"i", {"image/png", "AAAA"}}};
  struct Case {
    ProviderMessage message;
    std::string expected;
  };
  // Content is a plain string unless an image is really sent, so the row with the unknown image
  // "other" collapses to "x". System text is joined across the image, "a" and "b" giving "ab".
  // Thinking is not sent back. An assistant message with tool calls gets an empty
  // reasoning_content, and a null input becomes the string "null".
  const Case cases[] = {
      {{ar::MessageRole::Assistant, {ar::TextPart{"a"}, ar::ThinkingPart{"t", "s"}}},
       R"({"content":"a","role":"assistant"})"},
      {{ar::MessageRole::Assistant, {ar::ToolUsePart{"c", "n", nullptr}}},
       R"({"reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"n"},"id":"c","type":"function"}]})"},
      {{ar::MessageRole::User, {ar::ImagePart{"i", "p", "image/jpeg", {}, {}, {}}}},
       R"({"content":[{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"})"},
      {{ar::MessageRole::User, {ar::ImagePart{"other", "p", "image/png", {}, {}, {}}, ar::TextPart{"x"}}},
       R"({"content":"x","role":"user"})"},
      {{ar::MessageRole::Tool, {}}, R"({"content":"","role":"tool"})"},
      {{ar::MessageRole::System, {ar::TextPart{"a"}, ar::ImagePart{"i", "p", "m", {}, {}, {}}, ar::TextPart{"b"}}},
       R"({"content":"ab","role":"system"})"},
  };
  // The comparison is on text, so the expected strings must list their members in the sorted order
  // that the dump gives.
  for (const auto& c : cases) EXPECT_EQ(build_openai_message(c.message, images).dump(), c.expected);
}

// An exact key list, so any new member in a plain turn's body fails here. The optional limits
// appear just when the request sets them, as the image request does.
TEST(OpenAiBody, EngineTurnHasExactlyFourMembers) {
  auto body = build_openai_request_body(fixture::text_request());
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("messages", "model", "stream", "stream_options"));
  auto limited = build_openai_request_body(fixture::image_request());
  EXPECT_EQ(limited["max_completion_tokens"], 4096);
  EXPECT_FALSE(limited.contains("max_tokens"));
  // The temperature is 0.7 held as a float: widened to double it prints as 0.699999988079071, and
  // the body carries those digits, not "0.7".
  EXPECT_EQ(limited.dump().find(R"("temperature":0.699999988079071)") != std::string::npos, true) << limited.dump();
}

// The parser over a list of blocks with one stream state, then the flush at the body's end.
std::vector<std::string> parse_blocks(const std::vector<std::string>& blocks, bool end = false) {
  // Both variables outlive a single block because the parser keeps its state in them: `started`
  // makes the first event appear once per stream, and `calls` holds tool calls whose pieces are
  // spread over several blocks.
  bool started = false;
  std::vector<PartialToolCall> calls;
  std::vector<ProviderStreamEvent> events;
  for (const auto& b : blocks)
    for (auto& e : parse_openai_stream_chunk(b, started, calls)) events.push_back(std::move(e));
  // With `end` set, the body closes without a [DONE] block, so calls still open come out through
  // the flush alone.
  if (end)
    for (auto& e : flush_openai_tool_calls(calls)) events.push_back(std::move(e));
  return describe_events(events);
}

// Builds one streamed piece of a tool call. The first piece carries id and name; for later ones
// pass nullopt and "" so that both members are absent, and the parser must match the piece by
// index. The dump escapes `args`, so half a JSON text such as {"pa travels as an ordinary string.
std::string tool_delta(int index, std::optional<std::string> id, std::string name, std::string args) {
  nlohmann::json call{{"index", index}, {"function", {{"arguments", args}}}};
  if (id) call["id"] = *id;
  if (!name.empty()) call["function"]["name"] = name;
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump();
}

TEST(OpenAiStream, ChunksBecomeEvents) {
  // `expected` covers all the blocks of a row together. "started" comes from the first payload
  // that parses: a broken payload gives no event, and [DONE] by itself gives "done" without it.
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    std::vector<std::string> expected;
  };
  const std::string text_a = R"(data: {"choices":[{"delta":{"content":"a"}}]})";
  // No space after the colon here, unlike text_a, since both spellings are valid. It also carries
  // text and reasoning in one delta, which fixes their order: text first.
  const std::string text_b = R"(data:{"choices":[{"delta":{"content":"b","reasoning_content":"r"}}]})";
  // Usage reads as prompt/completion/reasoning/total, with "-" for a count that is absent or
  // negative. A prompt count of -1 with 2 completion tokens, 1 reasoning token and no total
  // therefore gives "usage:-/2/1/-". When one payload holds both an error and text, the error
  // comes out first.
  const Case cases[] = {
      {"two data lines in one block", {text_a + "\r\n" + text_b}, {"started", "text:a", "text:b", "thinking:r"}},
      {"one chunk over two data lines",
       {"data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"a\"}}]}"},
       {"started", "text:a"}},
      {"a chunk, then [DONE], in one block", {text_a + "\rdata: [DONE]"}, {"started", "text:a", "done"}},
      {"other lines are skipped", {": comment\nevent: x\nid: 3\n" + text_a}, {"started", "text:a"}},
      {"[DONE] before any chunk", {"data: [DONE]"}, {"done"}},
      {"unparsable payload, then a chunk", {"data: {nope", text_a}, {"started", "text:a"}},
      {"empty deltas produce nothing",
       {R"(data: {"choices":[{"delta":{"content":"","role":"assistant"}}]})"},
       {"started"}},
      {"final usage with no choices",
       {R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"},
       {"started", "usage:3/2/-/5"}},
      {"reasoning tokens and a negative count",
       {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":1}}})"},
       {"started", "usage:-/2/1/-"}},
      {"only the first choice is read",
       {R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
       {"started", "text:a"}},
      {"an error object inside the stream",
       {R"(data: {"error":{"message":"Rate limit reached","type":"requests"}})", "data: [DONE]"},
       {"started", "error:Rate limit reached", "done"}},
      {"an error without a message", {R"(data: {"error":"overloaded"})"}, {"started", "error:overloaded"}},
      // The common shape is read straight from the text; these must read as the value does.
      {"escapes in keys and strings",
       {R"(data: {"choices":[{"delta":{"con\u0074ent":"a\"\u00e9\n","reasoning_content":"\ud83d\ude00"}}]})"},
       {"started", "text:a\"\xC3\xA9\n", "thinking:\xF0\x9F\x98\x80"}},
      {"a repeated member: the last one wins",
       {R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})",
        R"(data: {"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"c"}}]})"},
       {"started", "text:b", "text:c"}},
      {"null error, usage and tool calls are nothing",
       {R"(data: {"error":null,"usage":null,"choices":[{"finish_reason":null,"delta":{"tool_calls":null,"content":"a"}}]})"},
       {"started", "text:a"}},
      {"members of other types are nothing",
       {R"(data: {"choices":[{"delta":{"content":7,"reasoning_content":{"content":"x"}}}]})",
        R"(data: {"choices":{"delta":{"content":"x"}}})", R"(data: {"choices":["x",{"delta":{"content":"y"}}]})",
        R"(data: [{"choices":[{"delta":{"content":"x"}}]}])", R"(data: {"choices":[{"delta":"x"}]})"},
       {"started"}},
      {"what lies deeper is skipped",
       {R"(data: {"x":{"choices":[{"delta":{"content":"x"}}]},"choices":[{"logprobs":{"content":[{"token":"t"}]},"delta":{"content":"a","extra":[[{}]]}}]})"},
       {"started", "text:a"}},
      {"trailing text after the value is not JSON",
       {R"(data: {"choices":[{"delta":{"content":"x"}}]} {})", R"(data: {"choices":[{"delta":{"content":"x"}}]}])"},
       {}},
      {"an error after the text still reads as an error",
       {R"(data: {"choices":[{"delta":{"content":"a"}}],"error":{"message":"late"}})"},
       {"started", "error:late", "text:a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_blocks(c.blocks), c.expected) << c.what;
}

TEST(OpenAiStream, ToolCallsAssembleByIndex) {
  // Finish reason and further arguments in one payload. The call collected so far must be flushed
  // before this delta is read, or its "{}" would be appended to the "{}" already held and spoil
  // the arguments. Read afterwards, the piece forms an entry without id or name, which is dropped
  // at the end.
  const std::string finish_with_args =
      R"(data: {"choices":[{"finish_reason":"tool_calls","delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})";
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    bool end;
    std::vector<std::string> expected;
  };
  // Arguments are parsed after joining, not piece by piece: {"pa and th":"a"} are both broken
  // alone. The same holds for the range check, as 1e4 is a fine number until "00" turns it into
  // 1e400. Arguments that cannot be used are kept under "invalid_json", so the call still reaches
  // the reader. Index 1023 is accepted, 5000000 is not.
  const Case cases[] = {
      {"pieces joined, flushed at [DONE]",
       {tool_delta(0, "c1", "fs_read", R"({"pa)"), tool_delta(0, std::nullopt, "", R"(th":"a"})"), "data: [DONE]"},
       false,
       {"started", R"(tool:c1/fs_read/{"path":"a"})", "done"}},
      {"finish reason flushes before reading the delta, and ends the reply as the marker does",
       {tool_delta(0, "c1", "a", "{}"), finish_with_args, "data: [DONE]"},
       false,
       {"started", "tool:c1/a/{}", "done", "done"}},
      {"index 1 before index 0: the empty entry is dropped",
       {tool_delta(1, "c2", "b", R"({"x":1})"), "data: [DONE]"},
       false,
       {"started", R"(tool:c2/b/{"x":1})", "done"}},
      {"calls still open when the body ends are flushed",
       {tool_delta(0, "c1", "a", R"({"k":)"), tool_delta(0, std::nullopt, "", "2}")},
       true,
       {"started", R"(tool:c1/a/{"k":2})"}},
      {"unparsable arguments are kept raw",
       {tool_delta(0, "c1", "a", R"({"k":)"), "data: [DONE]"},
       false,
       {"started", R"(tool:c1/a/{"invalid_json":"{\"k\":"})", "done"}},
      {"an index past the bound is dropped",
       {tool_delta(5000000, "c9", "huge", "{}"), tool_delta(1023, "c1", "a", "{}"), "data: [DONE]"},
       false,
       {"started", "tool:c1/a/{}", "done"}},
      {"a number past a double's range refuses the call, its text kept",
       {tool_delta(0, "c1", "fs_read", R"({"limit":1e4)"), tool_delta(0, std::nullopt, "", "00}"), "data: [DONE]"},
       false,
       {"started",
        R"(tool:c1/fs_read/{"invalid_json":"{\"limit\":1e400}"} refused: )" +
            vexa::json::tool_arguments_out_of_range("fs_read", "1e400"),
        "done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_blocks(c.blocks, c.end), c.expected) << c.what;
}

// A call's index is its position in the list, so honouring 2000000000 would mean creating that
// many entries. The list must still be empty afterwards: dropping the call at the flush would be
// too late, with the memory already taken.
TEST(OpenAiStream, HugeIndexDoesNotGrowTheList) {
  bool started = false;
  std::vector<PartialToolCall> calls;
  parse_openai_stream_chunk(tool_delta(2000000000, "c", "n", "{}"), started, calls);
  EXPECT_TRUE(calls.empty());
}

// An entry needs a string id; one with a missing or numeric id is passed over without failing the
// rest. The display name repeats the id, and both capabilities are reported as true although the
// answer says nothing about them.
TEST(OpenAiModels, OnlyEntriesWithStringIdsCount) {
  auto body = nlohmann::json::parse(R"({"data":[{"id":"a"},{"name":"b"},{"id":7},{"id":"d","owned_by":"x"}]})");
  auto models = collect_openai_models(body);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(json::to_compact(models), R"([{"id":"a","displayName":"a","supportsTools":true,"supportsImages":true},)"
                                      R"({"id":"d","displayName":"d","supportsTools":true,"supportsImages":true}])");
  // Valid JSON of the wrong shape, here an object for "data" and an array at the top, gives an
  // empty list and no exception.
  EXPECT_TRUE(collect_openai_models(nlohmann::json::parse(R"({"data":{}})")).empty());
  EXPECT_TRUE(collect_openai_models(nlohmann::json::parse(R"([1])")).empty());
}

// ---------------------------------------------------------------- against the stand-in

class OpenAiAdapter : public vexa::testing::ModelServerSuite {
 protected:
  void SetUp() override {
    ModelServerSuite::SetUp();
    connection_.id = "c1";
    connection_.protocol_id = "openai";
    connection_.provider_id = "custom-openai";
    connection_.secret_ref = "provider-connection::c1";
    connection_.base_url = server().url("/v1/");
    store_key("  sk-test-123456789  ");
  }
  // The HTTP settings are set by a free function and not on the transport, so without this the
  // short idle limit of one test would carry over to the tests after it.
  void TearDown() override { set_provider_http_settings({}); }

  // ASSERT_TRUE returns from the enclosing function, which therefore has to be void. A failure
  // ends this helper but not the test that called it.
  void store_key(const std::string& key) {
    ASSERT_TRUE(platform::store_provider_secret(*store_, connection_.secret_ref, key));
  }

  ProviderChatRequest hello() {
    auto r = fixture::base("run-1");
    r.messages = {fixture::message(records::MessageRole::User, {records::TextPart{"hi"}})};
    return r;
  }

  // Must be declared before transport_: members are initialised in declaration order, and the
  // transport is built from this store. They share it, so a key stored or deleted later takes
  // effect on the next request.
  std::shared_ptr<platform::CredentialStore> store_ = platform::memory_store();
  std::unique_ptr<ProviderTransport> transport_ = new_openai_transport(store_);
  ProviderConnection connection_;
};

// The recorded body is compared as raw text, not as parsed JSON, so member order and number
// formatting count as well. Resetting the server for each request is what makes the recorded count
// exactly one.
TEST_F(OpenAiAdapter, GoldenRequestBodiesAreSentByteForByte) {
  for (const auto& g : fixture::golden_requests()) {
    ASSERT_TRUE(server().reset());
    auto items = stream_all(runtime_, *transport_, connection_, g.request);
    ASSERT_FALSE(items.empty());
    EXPECT_NE(items.back(), "open:") << g.name;
    auto recorded = requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["path"], "/v1/chat/completions");
    vexa::testing::expect_golden("openai." + g.name + ".json", recorded[0]["body"].get<std::string>());
  }
}

TEST_F(OpenAiAdapter, StreamsAReplyWithTheTrimmedKey) {
  script({{"route", "chat"},
          {"openai",
           {{{"role", "assistant"}},
            {{"text", "Hel"}},
            {{"reasoning", "think"}},
            {{"text", "lo"}},
            {{"finish", "stop"}},
            {{"usage",
              {{"prompt_tokens", 3},
               {"completion_tokens", 2},
               {"total_tokens", 5},
               {"completion_tokens_details", {{"reasoning_tokens", 1}}}}}}}}});
  // The usage arrives after the finish reason, so a reader that stopped at "done" would lose it.
  // The parser answers both the finish reason and the end marker with "done", yet the stream
  // passes on just one.
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre("started", "text:Hel", "thinking:think", "text:lo", "done", "usage:3/2/1/5"));
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer sk-test-123456789");
  EXPECT_EQ(r[0]["headers"]["content-type"], "application/json");
  // The run id given to hello() and the session id are local bookkeeping and must not reach the
  // provider.
  EXPECT_FALSE(r[0]["json"].contains("run_id"));
  EXPECT_THAT(r[0]["body"].get<std::string>(), Not(HasSubstr("session-1")));
}

// complete() takes a workspace as well, which must leave no trace in the request. The server is
// not reset in between, so r[0] comes from stream_chat and r[1] from complete, and their bodies
// have to be equal.
TEST_F(OpenAiAdapter, CompleteIsTheSameStreamedRequest) {
  auto streamed = stream_all(runtime_, *transport_, connection_, hello());
  auto opened = run_sync(runtime_, transport_->complete(connection_, hello(), std::string("/some/workspace")));
  ASSERT_TRUE(opened);
  EXPECT_EQ(run_sync(runtime_, vexa::testing::drain_task(std::move(*opened))), streamed);
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["body"], r[1]["body"]);
}

TEST_F(OpenAiAdapter, ToolCallsArriveWholeAlsoWithoutAnEndMarker) {
  nlohmann::json call = {
      {"tool_call",
       {{"index", 0}, {"id", "call_1"}, {"name", "fs_read"}, {"arguments", {{"path", "a.txt"}}}, {"pieces", 4}}}};
  // The two entries answer the two requests below in order. The second has no finish reason and no
  // end marker.
  script(nlohmann::json::array({{{"route", "chat"}, {"openai", {call, {{"finish", "tool_calls"}}}}},
                                {{"route", "chat"}, {"openai", {call}}, {"done", false}}}));
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre("started", R"(tool:call_1/fs_read/{"path":"a.txt"})", "done"));
  // The body ends with the call still open: it is flushed, not dropped, and the reply, never
  // said to be whole, may be cut.
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre("started", R"(tool:call_1/fs_read/{"path":"a.txt"})", "unfinished:0"));
}

TEST_F(OpenAiAdapter, AnErrorInsideTheStreamIsNotAnEmptySuccess) {
  script({{"route", "chat"},
          {"openai", {{{"role", "assistant"}}, {{"error", {{"message", "context length exceeded"}, {"code", 400}}}}}}});
  // An error item does not end the stream by itself: "done" still follows, so a reader has to
  // remember the error and not take "done" for success.
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre("started", "error:context length exceeded", "done"));
}

TEST_F(OpenAiAdapter, AToolCallWhoseArgumentsNeverEndStopsAtTheReplysBound) {
  // The server is prepared to send four times kMaxReplyBytes, so the bound is crossed while the
  // arguments are still open. The half-built call must not come out as a tool item before the
  // error.
  script({{"route", "chat"},
          {"openai", {{{"tool_call", {{"index", 0}, {"id", "call_endless"}, {"name", "fs_read"}, {"arguments", ""}}}}}},
          {"endless", vexa::testing::endless_tool_arguments()},
          {"endless_bytes", 4 * kMaxReplyBytes}});
  EXPECT_THAT(stream_to_error(runtime_, *transport_, connection_, hello()),
              ElementsAre("started", "error:" + tool_arguments_too_long_error()));
}

TEST_F(OpenAiAdapter, RefusedRequestsNameStatusAndBodyButNeverTheKey) {
  struct Case {
    nlohmann::json entry;
    std::string expected;
  };
  // The provider's body is quoted in the message, so a key echoed there has to be replaced. The
  // stored key has blanks around it, but the match works on the trimmed form that was sent. A
  // status without a known reason gets a placeholder, and an empty body still leaves the final ":
  // ".
  const Case cases[] = {
      {{{"status", 401}, {"body", {{"error", {{"message", "Incorrect API key provided: sk-test-123456789"}}}}}},
       R"(open:provider request failed: HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [redacted]"}})"},
      {{{"status", 599}, {"body", "odd"}}, "open:provider request failed: HTTP 599 <unknown status code>: odd"},
      {{{"status", 500}, {"body", ""}}, "open:provider request failed: HTTP 500 Internal Server Error: "},
      // A redirect is answered, not followed: the key never goes to the other host.
      {{{"status", 307}, {"headers", {{"location", "http://127.0.0.2:9/steal"}}}, {"body", "moved"}},
       "open:provider request failed: HTTP 307 Temporary Redirect: moved"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server().reset());
    auto entry = c.entry;
    entry["route"] = "chat";
    script(entry);
    EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()), ElementsAre(c.expected));
    // One request per case: the transport does not repeat a failed request itself, not even after
    // the 500.
    EXPECT_EQ(requests().size(), 1u);
  }
}

// A refused request carries its status and what it says beside the text: the run decides
// on the kind (compaction for an exceeded context, never for throttling), not on the words.
TEST_F(OpenAiAdapter, RefusedRequestsCarryTheirStatusAndKind) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    bool retryable;
  };
  // Words outrank the status: the two 400 rows differ only in their text, yet one is an exceeded
  // context and the other a rate limit that may be retried. Where the words say nothing, the
  // status decides on the retry: 503 yes, 401 no.
  const Case cases[] = {
      {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})",
       ErrorKind::ContextWindowExceeded, false},
      {413, "prompt is too long: 210000 tokens > 200000 maximum", ErrorKind::ContextWindowExceeded, false},
      {429, "Rate limit reached: 40,000 input tokens per minute", ErrorKind::RateLimited, true},
      {400, "Rate limit reached: 40,000 input tokens per minute", ErrorKind::RateLimited, true},
      {401, "bad key", ErrorKind::ProviderStatus, false},
      {503, "overloaded", ErrorKind::ProviderStatus, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server().reset());
    script({{"route", "chat"}, {"status", c.status}, {"body", c.body}});
    // Opened directly and not through stream_all, which turns a failure into a string and would
    // lose its status and kind.
    auto opened = run_sync(runtime_, transport_->stream_chat(connection_, hello()));
    ASSERT_FALSE(opened) << c.body;
    EXPECT_EQ(opened.error().http_status, c.status) << c.body;
    EXPECT_EQ(opened.error().error_kind, c.kind) << c.body;
    EXPECT_EQ(opened.error().is_retryable(), c.retryable) << c.body;
    EXPECT_EQ(opened.error().error().text, fmt_provider_error(opened.error()));
  }
}

TEST_F(OpenAiAdapter, AnErrorInsideTheStreamCarriesWhatItsWordsSay) {
  for (auto [message, kind] : {std::pair{"context length exceeded", ErrorKind::ContextWindowExceeded},
                               std::pair{"The server had an error", ErrorKind::Other}}) {
    ASSERT_TRUE(server().reset());
    script({{"route", "chat"}, {"openai", {{{"error", {{"message", message}}}}}}});
    auto opened = run_sync(runtime_, transport_->stream_chat(connection_, hello()));
    ASSERT_TRUE(opened);
    // The stream is passed as a parameter and not captured. A coroutine keeps its parameters in
    // its own frame, while captures live in the lambda object, a temporary that the coroutine must
    // not depend on once suspended.
    auto kinds =
        run_sync(runtime_, [](std::unique_ptr<ProviderEventStream> stream) -> rt::Task<std::vector<ErrorKind>> {
          std::vector<ErrorKind> out;
          // An empty optional is the end of the stream. Inside it, an item may itself be a
          // failure, which is skipped; that is why reaching the event takes two dereferences.
          while (auto item = co_await stream->next())
            if (*item)
              if (const auto* e = std::get_if<event::Error>(&**item)) out.push_back(e->kind);
          co_return out;
        }(std::move(*opened)));
    EXPECT_THAT(kinds, ElementsAre(kind)) << message;
  }
}

TEST_F(OpenAiAdapter, BlankOrMissingKeySendsNoAuthorization) {
  // Two ways to have no key: one of blanks, stored and then trimmed to nothing, and one deleted
  // from the store. Either way the request still goes out, without an authorization header and not
  // with an empty "Bearer ".
  for (const char* key : {"   ", ""}) {
    ASSERT_TRUE(server().reset());
    if (*key) store_key(key);
    else ASSERT_TRUE(platform::delete_provider_secret(*store_, connection_.secret_ref));
    stream_all(runtime_, *transport_, connection_, hello());
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0]["headers"].contains("authorization")) << "key '" << key << "'";
  }
}

TEST_F(OpenAiAdapter, CatalogExtraHeadersFollowTheKey) {
  connection_.provider_id = "openrouter";
  auto models = run_sync(runtime_, transport_->list_models(connection_));
  ASSERT_TRUE(models) << fmt_provider_error(models.error());
  stream_all(runtime_, *transport_, connection_, hello());
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& req : r) {
    EXPECT_EQ(req["headers"]["http-referer"], "https://vexa.app");
    EXPECT_EQ(req["headers"]["x-title"], "VEXA");
    EXPECT_EQ(req["headers"]["authorization"], "Bearer sk-test-123456789");
  }
  EXPECT_EQ(r[0]["path"], "/v1/models");
}

TEST_F(OpenAiAdapter, ListsModelsAndReportsEachFailure) {
  auto models = run_sync(runtime_, transport_->list_models(connection_));
  ASSERT_TRUE(models) << fmt_provider_error(models.error());
  EXPECT_EQ(json::to_compact(*models),
            R"([{"id":"stand-in-model","displayName":"stand-in-model","supportsTools":true,"supportsImages":true}])");

  struct Case {
    nlohmann::json entry;
    std::string expected;
  };
  // An answer without "data" counts as an empty list, while a body that is not JSON is an error.
  // Only the start of each text is compared, because the decoder's own wording follows the prefix.
  const Case cases[] = {
      {{{"body", {{"object", "list"}}}}, "ok:0"},
      {{{"body", "not json"}}, "provider request failed: error decoding response body: "},
      {{{"status", 403}, {"body", "no"}}, "provider request failed: HTTP 403 Forbidden: no"},
  };
  for (const auto& c : cases) {
    auto entry = c.entry;
    entry["route"] = "models";
    script(entry);
    auto got = run_sync(runtime_, transport_->list_models(connection_));
    std::string text = got ? "ok:" + std::to_string(got->size()) : fmt_provider_error(got.error());
    EXPECT_THAT(text, ::testing::StartsWith(c.expected));
  }
}

TEST_F(OpenAiAdapter, UnreachableServerFailsWithTheClientText) {
  connection_.base_url = "http://127.0.0.1:1/v1";
  auto got = run_sync(runtime_, transport_->list_models(connection_));
  ASSERT_FALSE(got);
  EXPECT_THAT(fmt_provider_error(got.error()), ::testing::StartsWith("provider request failed: "));
  // The prefix alone would tell the user nothing, so some reason from the client has to follow it.
  EXPECT_GT(fmt_provider_error(got.error()).size(), std::string("provider request failed: ").size());
  // The slashes are trimmed away and "/v1/chat/completions" remains, a URL without a host. The
  // client's refusal must come back as a failure to open.
  connection_.base_url = "///";
  EXPECT_THAT(stream_all(runtime_, *transport_, connection_, hello()),
              ElementsAre(::testing::StartsWith("open:provider request failed: ")));
}

// Whether an item came before the token was cancelled.
rt::Task<bool> next_until_cancelled(ProviderEventStream& stream, CancellationToken token) {
  // The token is taken by value, so copies have to share one state: the caller cancels its own
  // token, and this race must notice.
  auto item = co_await rt::race(stream.next(), token);
  co_return item.has_value();
}

TEST_F(OpenAiAdapter, CancelDuringAStalledStreamReturnsPromptlyAndEndsTheTransfer) {
  script({{"route", "chat"}, {"openai", {{{"text", "a"}}, {{"text", "b"}}}}, {"stall_after", 1}});
  auto opened = run_sync(runtime_, transport_->stream_chat(connection_, hello()));
  ASSERT_TRUE(opened);
  auto stream = std::move(*opened);
  auto first = run_sync(runtime_, stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(vexa::testing::describe_item(**first), "started");
  // Takes the one text sent before the stall. Without this the race below would find an item ready
  // and never have to wait.
  run_sync(runtime_, stream->next());  // "a"

  CancellationToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  // The delay lets the main thread settle into its wait first, so the cancel interrupts a pending
  // read.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  bool got_item = run_sync(runtime_, next_until_cancelled(*stream, token));
  // Taken before join(), so the thread's exit is not counted. `cancelled_at` is written by the
  // other thread and may be read only after join(), which orders the two accesses.
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_FALSE(got_item);
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(1));

  // Giving up the stream ends the transfer, but not at once: the count is polled for up to 5
  // seconds. The server notices the closed connection later still, so its "aborted" mark gets
  // another 200 tries of 10 ms.
  stream.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (http::active_transfers() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(http::active_transfers(), 0u);
  for (int i = 0; i < 200 && !requests()[0]["aborted"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(requests()[0]["aborted"].get<bool>());
}

rt::Task<bool> open_until_cancelled(const ProviderTransport& transport, const ProviderConnection& connection,
                                    ProviderChatRequest request, CancellationToken token) {
  auto opened = co_await rt::race(transport.stream_chat(connection, std::move(request)), token);
  co_return opened.has_value();
}

TEST_F(OpenAiAdapter, CancelWhileWaitingForTheStatusLineReturnsPromptly) {
  // Nothing, not even a status line, arrives for 20 seconds, so returning within one second of the
  // cancel proves that the wait was cut short.
  script({{"route", "chat"}, {"delay_ms", 20000}, {"openai", {{{"text", "late"}}}}});
  CancellationToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  bool opened = run_sync(runtime_, open_until_cancelled(*transport_, connection_, hello(), token));
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_FALSE(opened);
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(1));
  // No stream was ever handed out here, so there is nothing to reset: abandoning the open has to
  // end the transfer by itself.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (http::active_transfers() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(http::active_transfers(), 0u);
}

TEST_F(OpenAiAdapter, ADeadServerEndsTheStreamAfterTheIdleLimit) {
  // The second value, 300 ms, is the idle limit that the expected text names. It is set after the
  // transport was built, so the settings must be read later than construction.
  set_provider_http_settings({std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  script({{"route", "chat"}, {"openai", {{{"text", "a"}}}}, {"stall_after", 1}});
  // The text received before the stall is kept. The failure follows it, and the stream then counts
  // as unfinished because no "done" was seen.
  EXPECT_THAT(
      stream_all(runtime_, *transport_, connection_, hello()),
      ElementsAre("started", "text:a", "failure:provider request failed: Idle timeout: no data received for 300 ms",
                  "unfinished:0"));
}

}  // namespace
}  // namespace openai_test
}  // namespace vexa::assistant::providers
