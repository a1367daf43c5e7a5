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
#include "provider_support.hpp"

namespace vexa::assistant::providers {
namespace {

using testing::describe_events;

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
      do d = std::bit_cast<double>(random()); while (!std::isfinite(d));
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

TEST(ChunkText, AnEscapedLoneSurrogateIsKeptAsUFFFDByBothAdapters) {
  struct Case {
    const char* what;
    const char* escaped;  // the JSON text of the delta's string, without its quotes
    std::string text;
  } cases[] = {
      {"a lone high surrogate", R"(a\ud800b)", "a\xEF\xBF\xBD" "b"},
      {"a lone low surrogate", R"(a\udcffb)", "a\xEF\xBF\xBD" "b"},
      {"a high surrogate before another escape", R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
      {"a high surrogate before a pair", R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"a high surrogate that ends the text", R"(x\uD800)", "x\xEF\xBF\xBD"},
      {"a pair stays its character", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool started = false;
    std::vector<PartialToolCall> calls;
    auto openai = parse_openai_stream_chunk(fmt::format(R"(data: {{"choices":[{{"delta":{{"content":"{}"}}}}]}})", c.escaped),
                                            started, calls);
    EXPECT_EQ(describe_events(openai), (std::vector<std::string>{"started", "text:" + c.text}));

    started = true;
    auto anthropic = parse_anthropic_sse_event(
        fmt::format("event: content_block_delta\ndata: "
                    R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
                    c.escaped),
        started, calls);
    EXPECT_EQ(describe_events(anthropic), (std::vector<std::string>{"text:" + c.text}));
  }
  // A chunk that is not JSON is still refused.
  bool started = false;
  std::vector<PartialToolCall> calls;
  EXPECT_TRUE(parse_openai_stream_chunk(R"(data: {"choices":[{"delta":{"content":"\ud800"}}]})"
                                        "x",
                                        started, calls)
                  .empty());
}

}  // namespace
}  // namespace vexa::assistant::providers
