// The JSON of streamed chunks: every number reads exactly, and what JSON allows but a
// string cannot hold (an escaped lone surrogate) loses no delta.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "assistant/providers/anthropic.hpp"
#include "assistant/providers/chunk_json.hpp"
#include "assistant/providers/openai.hpp"
#include "assistant/providers/sse.hpp"
#include "provider_support.hpp"

namespace vexa::assistant::providers {
namespace chunk_reading_test {
namespace {

using vexa::testing::describe_events;

// The double that the chunk reader makes of `literal`, none when it refuses the chunk.
std::optional<double> chunk_double(const std::string& literal) {
  chunk_json::Chunk chunk;
  std::string error;
  if (!chunk.parse("{\"usage\":{\"x\":" + literal + "}}", error)) return std::nullopt;
  const auto* usage = chunk_json::member(chunk.value(), "usage");
  const auto* x = usage ? chunk_json::member(*usage, "x") : nullptr;
  if (!x || !x->is_number()) return std::nullopt;
  return x->to_number<double>();
}

TEST(ChunkNumbers, OneHundredThousandRandomDoublesReadBackExactly) {
  std::mt19937_64 random(55);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> scale(-12, 12);
  int wrong = 0, refused = 0;
  std::string first_wrong;
  for (int i = 0; i < 100'000; ++i) {
    double d;
    if (i % 2) {
      // Any bit pattern that is a finite double: every magnitude, subnormals among them.
      do d = std::bit_cast<double>(random());
      while (!std::isfinite(d));
    } else {
      // Ordinary values: token costs, temperatures, scores.
      d = unit(random) * std::pow(10.0, scale(random));
    }
    std::string literal = fmt::format("{:.17g}", d);
    auto read = chunk_double(literal);
    if (!read) {
      ++refused;
    } else if (std::bit_cast<std::uint64_t>(*read) != std::bit_cast<std::uint64_t>(d)) {
      if (wrong++ == 0) first_wrong = fmt::format("{} read as {:.17g}", literal, *read);
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
}

TEST(ChunkNumbers, EveryValidNumberReadsAsTheNearestDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* literal;
    double value;
  } cases[] = {
      {"0e999999999999999", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"-1e-99999999999999999999", -0.0},
      {"0.0e99999999999999999999999", 0.0},
      {"123e-10000000", 0.0},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4e-324", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0.1", 0.1},
      {"18446744073709551616", 18446744073709551616.0},
      {"-123123123123123123123123123123", -123123123123123123123123123123.0},
      // Past a double's range: an infinity, rather than a chunk lost.
      {"1e400", inf},
      {"-1e400", -inf},
      {"1.5e+9999", inf},
      {"123123e100000", inf},
  };
  for (const auto& c : cases) {
    auto read = chunk_double(c.literal);
    ASSERT_TRUE(read) << c.literal << " refused";
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(c.value))
        << c.literal << " read as " << fmt::format("{:.17g}", *read);
  }
}

// One chunk, then the end (the chunk travels in the coroutine's own frame).
Task<Result<std::optional<std::string>>> once(std::shared_ptr<std::optional<std::string>> chunk) {
  co_return std::exchange(*chunk, std::nullopt);
}

// The items of one event block, read through the stream's decoder as the adapters read it,
// text deltas in a row as one (a half held back for a next piece comes in a delta of its own).
std::vector<std::string> decoded(rt::Runtime& runtime, std::string block, BlockParser parser) {
  auto chunk = std::make_shared<std::optional<std::string>>(std::move(block) + "\n\n");
  auto stream = decode_sse_stream([chunk] { return once(chunk); }, std::move(parser));
  std::vector<std::string> out;
  for (auto& item : vexa::testing::run_sync(runtime, vexa::testing::drain_task(std::move(stream))))
    if (item.starts_with("text:") && !out.empty() && out.back().starts_with("text:")) out.back() += item.substr(5);
    else out.push_back(std::move(item));
  return out;
}

TEST(ChunkText, AnEscapedLoneSurrogateIsKeptAsUFFFDByBothAdapters) {
  struct Case {
    const char* what;
    const char* escaped;  // the JSON text of the delta's string, without its quotes
    std::string text;
  } cases[] = {
      {"a lone high surrogate", R"(a\ud800b)",
       "a\xEF\xBF\xBD"
       "b"},
      {"a lone low surrogate", R"(a\udcffb)",
       "a\xEF\xBF\xBD"
       "b"},
      {"a high surrogate before another escape", R"(\ud800\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {"a high surrogate before a pair", R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"a high surrogate that ends the text", R"(x\uD800)", "x\xEF\xBF\xBD"},
      {"a pair stays its character", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
  };
  rt::Runtime runtime(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlockParser openai = [](std::string_view b, bool& started, std::vector<PartialToolCall>& calls) {
      return parse_openai_stream_chunk(b, started, calls);
    };
    // A chunk alone is a reply begun that no finish says is whole.
    EXPECT_EQ(
        decoded(runtime, fmt::format(R"(data: {{"choices":[{{"delta":{{"content":"{}"}}}}]}})", c.escaped), openai),
        (std::vector<std::string>{"started", "text:" + c.text, "unfinished:0"}));
    EXPECT_EQ(
        decoded(runtime,
                fmt::format("event: content_block_delta\ndata: "
                            R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
                            c.escaped),
                parse_anthropic_sse_event),
        (std::vector<std::string>{"text:" + c.text}));
  }
  // A chunk that is not JSON is still refused.
  bool started = false;
  std::vector<PartialToolCall> calls;
  EXPECT_TRUE(parse_openai_stream_chunk(R"(data: {"choices":[{"delta":{"content":"\ud800"}}]})"
                                        "x",
                                        started, calls)
                  .empty());
}

// A stream's chunks read against the shape of the last one give what each read alone gives,
// whatever the text put between the learnt bytes: escapes, pairs, raw UTF-8, and texts that
// are no JSON string, or one that changes what the chunk is.
TEST(ChunkText, AChunkReadAgainstTheLastOnesShapeReadsAsItDoesAlone) {
  auto chunk = [](std::string_view member, std::string_view text) {
    return fmt::format(
        R"(data: {{"id":"c1","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"{}":"{}"}},"finish_reason":null}}]}})",
        member, text);
  };
  auto finish = [](std::string_view reason) {
    return fmt::format(
        R"(data: {{"id":"c1","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"content":"x"}},"finish_reason":"{}"}}]}})",
        reason);
  };
  struct Case {
    const char* what;
    std::string block;
    bool from_shape;  // read from the shape, without the full reading
  } cases[] = {
      {"a plain text", chunk("content", "tok "), true},
      {"an empty text", chunk("content", ""), true},
      {"every short escape", chunk("content", R"(a\"b\\c\/d\be\ff\ng\rh\ti)"), true},
      {"an escaped character and a pair", chunk("content", R"(\u00e9\u4e2D\ud83d\ude00)"), true},
      {"raw UTF-8", chunk("content", "\xC3\xA9\xF0\x9F\x98\x80"), true},
      {"an escaped NUL", chunk("content", R"(a\u0000b)"), true},
      {"a lone high surrogate", chunk("content", R"(a\ud800b)"), false},
      {"a lone low surrogate", chunk("content", R"(\udc00)"), false},
      {"a high surrogate before a non-surrogate", chunk("content", R"(\ud800\u0041)"), false},
      {"a raw control character",
       chunk("content",
             "a\x01"
             "b"),
       false},
      {"a raw tab", chunk("content", "a\tb"), false},
      {"an unknown escape", chunk("content", R"(a\qb)"), false},
      {"a short \\u escape", chunk("content", R"(a\u12)"), false},
      {"a bad hex digit", chunk("content", R"(\u12g4)"), false},
      {"an escaped closing quote", chunk("content", R"(a\)"), false},
      {"a quote that adds a member", chunk("content", R"(a","role":"b)"), false},
      {"a quote that repeats the member", chunk("content", R"(a","content":"b)"), false},
      {"a quote that ends the chunk early", chunk("content", R"(a"}}]}{"x":")"), false},
      {"an invalid byte", chunk("content", "a\xFF"), false},
      {"an overlong encoding", chunk("content", "\xC0\xAF"), false},
      {"another member's text", chunk("reasoning_content", "tok "), false},
      {"another finish", finish("stop"), false},
      {"a finish for tool calls", finish("tool_calls"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenAiChunkShape shape;
    bool started = false;
    std::vector<PartialToolCall> calls;
    ASSERT_EQ(describe_events(parse_openai_stream_chunk(chunk("content", "first"), started, calls, &shape)),
              (std::vector<std::string>{"started", "text:first"}));
    EXPECT_EQ(shape.read(std::string_view(c.block).substr(6)).has_value(), c.from_shape);

    bool alone_started = true;
    std::vector<PartialToolCall> alone_calls;
    auto alone = parse_openai_stream_chunk(c.block, alone_started, alone_calls);
    EXPECT_EQ(describe_events(parse_openai_stream_chunk(c.block, started, calls, &shape)), describe_events(alone));
    EXPECT_EQ(calls, alone_calls);
  }
}

// The same over texts made at random from the bytes that matter to a JSON string.
TEST(ChunkText, RandomTextsReadAgainstTheLastOnesShapeAsTheyDoAlone) {
  constexpr std::string_view kHead = R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":")";
  constexpr std::string_view kTail = R"("},"finish_reason":null}]})";
  static const std::string_view pieces[] = {
      "a",       " ",       "\\",   "\"",   "u",    "n",    "0",        "d8",       "dc",   "3d", "e9", "F", "\\u",
      "\\ud83d", "\\ude00", "\x01", "\x7f", "\xC3", "\xA9", "\xF0\x9F", "\x98\x80", "\xFF", "}",  "]",  ","};
  std::mt19937 random(57);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 8);
  OpenAiChunkShape shape;
  bool started = false;
  std::vector<PartialToolCall> calls;
  int from_shape = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
    // A shape learnt from a plain chunk each time, as a stream's first chunks teach it.
    (void)parse_openai_stream_chunk(fmt::format("{}plain{}", kHead, kTail), started, calls, &shape);
    std::string block = fmt::format("{}{}{}", kHead, text, kTail);
    from_shape += shape.read(std::string_view(block).substr(6)).has_value();
    bool alone_started = true;
    std::vector<PartialToolCall> alone_calls;
    auto alone = describe_events(parse_openai_stream_chunk(block, alone_started, alone_calls));
    ASSERT_EQ(describe_events(parse_openai_stream_chunk(block, started, calls, &shape)), alone) << text;
  }
  EXPECT_GT(from_shape, 1'000);
}

// A chunk whose text came escaped, or beside a second text, teaches no shape; the next chunk
// with one whole text does, for the member it holds.
TEST(ChunkText, OnlyAChunkWithOneWholeTextBecomesTheShape) {
  auto payload = [](std::string_view members) { return fmt::format(R"({{"choices":[{{"delta":{{{}}}}}]}})", members); };
  OpenAiChunkShape shape;
  for (std::string_view escaped : {R"("content":"a\nb")", R"("content":"\nb")", R"("content":"\n")"}) {
    ASSERT_TRUE(read_common_openai_chunk(payload(escaped), &shape));
    EXPECT_FALSE(shape.read(payload(R"("content":"c")"))) << escaped;
  }
  ASSERT_TRUE(read_common_openai_chunk(payload(R"("content":"a","reasoning_content":"b")"), &shape));
  EXPECT_FALSE(shape.read(payload(R"("content":"c","reasoning_content":"b")")));
  ASSERT_TRUE(read_common_openai_chunk(payload(R"("reasoning_content":"a")"), &shape));
  auto read = shape.read(payload(R"("reasoning_content":"think")"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->reasoning, "think");
  EXPECT_EQ(read->content, "");
  EXPECT_FALSE(shape.read(payload(R"("content":"think")")));
  // Nor does a chunk of an uncommon size.
  OpenAiChunkShape large;
  ASSERT_TRUE(read_common_openai_chunk(
      fmt::format(R"({{"pad":"{}","choices":[{{"delta":{{"content":"a"}}}}]}})", std::string(8192, 'x')), &large));
  EXPECT_FALSE(
      large.read(fmt::format(R"({{"pad":"{}","choices":[{{"delta":{{"content":"b"}}}}]}})", std::string(8192, 'x'))));
}

}  // namespace
}  // namespace chunk_reading_test
}  // namespace vexa::assistant::providers
