// What a failure's words say it is, whoever wrote them: a provider's answer or a CLI agent.
#include <gtest/gtest.h>

#include "assistant/providers/types.hpp"

namespace vexa::assistant::providers {
namespace error_kind_test {
namespace {

// Matching ignores case and accepts "rate_limit" as well as "rate-limit". The near misses bound
// it: "limit reached" and "you've hit your" each stay Other alone, and the row with both "limit"
// and "you've hit your" in the wrong order shows that order counts.
TEST(ErrorKindOfText, LimitsAndContextByTheirWords) {
  struct Case {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"provider request failed: HTTP 429 Too Many Requests: slow down", ErrorKind::RateLimited},
      {"Too Many Requests", ErrorKind::RateLimited},
      {"RATE_LIMIT exceeded", ErrorKind::RateLimited},
      {"Rate-limit hit", ErrorKind::RateLimited},
      {"40,000 tokens per minute (tokens per min)", ErrorKind::RateLimited},
      {"You've hit your usage limit", ErrorKind::RateLimited},
      {"Claude AI usage limit reached|1767225600", ErrorKind::RateLimited},
      {"Session limit reached", ErrorKind::RateLimited},
      {"Quota exhausted", ErrorKind::RateLimited},
      {"You've hit your weekly limit", ErrorKind::RateLimited},
      {"you've hit your daily limit", ErrorKind::RateLimited},
      // Throttling that names tokens is still throttling, never a context to compact.
      {"Claude rate_limit: too many tokens", ErrorKind::RateLimited},
      {"Prompt is too long", ErrorKind::ContextWindowExceeded},
      {"This model's maximum context length is 8192 tokens", ErrorKind::ContextWindowExceeded},
      {"limit reached", ErrorKind::Other},
      {"you've hit your stride", ErrorKind::Other},
      {"my limit: you've hit your", ErrorKind::Other},
      {"connection refused", ErrorKind::Other},
      {"", ErrorKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(error_kind_of_text(c.text), c.kind) << c.text;
}

// A 429 decides by itself, even with an empty body. For 403 and 400 the words give the kind, and a
// 500 whose words say nothing falls back to ProviderStatus, where the text alone would give Other.
TEST(ErrorKindOfText, StatusFirstThenWords) {
  EXPECT_EQ(error_kind_of_status(429, ""), ErrorKind::RateLimited);
  EXPECT_EQ(error_kind_of_status(403, "monthly quota exceeded"), ErrorKind::RateLimited);
  EXPECT_EQ(error_kind_of_status(400, "context window exceeded"), ErrorKind::ContextWindowExceeded);
  EXPECT_EQ(error_kind_of_status(500, "boom"), ErrorKind::ProviderStatus);
}

TEST(ErrorKindNames, EveryKindHasOneNameBothWays) {
  for (std::size_t i = 0; i < std::size(kErrorKindNames); ++i) {
    // The table index is cast to the enum, so the kinds must be numbered from zero without gaps,
    // in step with kErrorKindNames.
    auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(error_kind_named(error_kind_name(kind)), kind) << kErrorKindNames[i];
  }
  EXPECT_EQ(error_kind_name(ErrorKind::RateLimited), "rate_limited");
  // An unknown or empty name gives no kind at all; it does not turn into Other.
  EXPECT_FALSE(error_kind_named("usage_limited"));
  EXPECT_FALSE(error_kind_named(""));
}

}  // namespace
}  // namespace error_kind_test
}  // namespace vexa::assistant::providers
