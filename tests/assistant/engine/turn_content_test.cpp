#include <gtest/gtest.h>

#include <string>

#include "assistant/engine/turn_content.hpp"

namespace vexa::assistant {
namespace turn_content_test {
namespace {

using records::RunUsage;

TEST(TurnContent, DeltasBuildParts) {
  std::vector<records::ContentPart> parts;
  append_thinking_delta(parts, "th");
  append_thinking_delta(parts, "ink");
  EXPECT_TRUE(append_signature_delta(parts, "sig1"));
  append_thinking_delta(parts, "again");  // a signed block is closed
  EXPECT_TRUE(append_signature_delta(parts, "sig2"));
  EXPECT_FALSE(append_signature_delta(parts, "sig3"));
  append_text_delta(parts, "Hel");
  append_text_delta(parts, "lo");
  EXPECT_FALSE(append_signature_delta(parts, "late"));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(std::get<records::ThinkingPart>(parts[0]).text, "think");
  EXPECT_EQ(std::get<records::ThinkingPart>(parts[0]).signature, "sig1");
  EXPECT_EQ(std::get<records::ThinkingPart>(parts[1]).signature, "sig2");
  EXPECT_EQ(std::get<records::TextPart>(parts[2]).text, "Hello");

  EXPECT_TRUE(is_empty_reply({}));
  EXPECT_TRUE(is_empty_reply({records::TextPart{}}));
  EXPECT_FALSE(is_empty_reply({records::ThinkingPart{"", "s"}}));
  EXPECT_EQ(ensure_nonempty_content({}).size(), 1u);
}

// A part of a bounded reply is copied by its growth only while it is short: past a quarter
// of what it may reach it takes all of that at once, and never more.
TEST(TurnContent, ABoundedPartStopsMovingPastAQuarterOfItsBound) {
  constexpr std::size_t kBound = 8u << 20;
  const std::string block(4000, 'x');
  for (bool thinking : {false, true}) {
    SCOPED_TRACE(thinking ? "thinking" : "text");
    std::vector<records::ContentPart> parts;
    std::size_t moves_late = 0;
    const char* at = nullptr;
    for (std::size_t sent = block.size(); sent <= kBound; sent += block.size()) {
      if (thinking) append_thinking_delta(parts, block, kBound - sent);
      else append_text_delta(parts, block, kBound - sent);
      const std::string& text =
          thinking ? std::get<records::ThinkingPart>(parts[0]).text : std::get<records::TextPart>(parts[0]).text;
      if (text.data() != at && sent > kBound / 4) ++moves_late;
      at = text.data();
      ASSERT_LE(text.capacity(), kBound);
    }
    EXPECT_EQ(moves_late, 0u);
  }
}

TEST(TurnContent, UsageOfTurnsAddsUp) {
  // Input at the start of a turn, output at its end: one turn of both, total their sum.
  auto turn = merge_usage_report(std::nullopt, RunUsage{100, std::nullopt, std::nullopt, std::nullopt});
  turn = merge_usage_report(turn, RunUsage{90, 20, std::nullopt, std::nullopt});
  turn = with_turn_total(turn);
  EXPECT_EQ(turn, (RunUsage{100, 20, std::nullopt, 120}));

  auto second = with_turn_total(RunUsage{50, std::nullopt, std::nullopt, std::nullopt});
  auto run = add_usage(turn, second);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->input_tokens, 150u);
  EXPECT_EQ(run->total_tokens, 170u);
  EXPECT_EQ(add_usage(std::nullopt, std::nullopt), std::nullopt);

  auto big = add_usage(RunUsage{~0ull, 1, 1, 1}, RunUsage{5, std::nullopt, 2, 3});
  EXPECT_EQ(big->input_tokens, ~0ull);
  EXPECT_EQ(big->output_tokens, 1u);
  EXPECT_EQ(with_turn_total(RunUsage{}).total_tokens, std::nullopt);
  EXPECT_EQ(with_turn_total(RunUsage{1, 2, 3, 99}).total_tokens, 99u);
}

}  // namespace
}  // namespace turn_content_test
}  // namespace vexa::assistant
