#include <gtest/gtest.h>

#include "assistant/sandbox/shell_output.hpp"

namespace vexa::assistant::sandbox {
namespace shell_output_test {
namespace {

const std::string kMarker(kTruncationMarker);

TEST(TruncateCommandOutput, CutsAtTheCharacterLimitNeverInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},  // exactly the limit is kept whole
      {"abcd", 3, "abc" + kMarker},
      {"", 0, ""},
      {"x", 0, kMarker},                       // limit 0: the marker alone
      {"h\u00e9llo", 2, "h\u00e9" + kMarker},  // two-byte character before the cut
      {"\u65e5\u672c\u8a9e", 2, "\u65e5\u672c" + kMarker},
      {"\u65e5\u672c\u8a9e", 3, "\u65e5\u672c\u8a9e"},
      {"a\U0001F600b", 2, "a\U0001F600" + kMarker},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_command_output(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  EXPECT_EQ(kMarker.size(), 15u);
}

TEST(CommandOutputText, ReplacesInvalidBytesBeforeCounting) {
  EXPECT_EQ(command_output_text("a\xff"
                                "b",
                                10),
            "a\uFFFD"
            "b");
  EXPECT_EQ(command_output_text("\xff\xfe\xfd", 2), "\uFFFD\uFFFD" + kMarker);
  // A character cut by the end of the stream is one invalid sequence.
  EXPECT_EQ(command_output_text("ok\xe6\x97", 10), "ok\uFFFD");
}

TEST(FormatShellTimeoutError, AddsTheHintThatFitsTheTimeout) {
  const std::string timed_out = "Shell command timed out after 300000 ms";
  struct Case {
    Error error;
    std::uint64_t timeout_ms;
    bool requested;
    std::string expected;
  } cases[] = {
      {{ErrorKind::TimedOut, timed_out},
       300000,
       false,
       timed_out + ". That was the default timeout; for long-running work (builds, large test suites) re-run with a "
                   "higher `timeoutMs` (up to 1800000 ms)."},
      {{ErrorKind::TimedOut, "Shell command timed out after 5000 ms"},
       5000,
       true,
       "Shell command timed out after 5000 ms. That was the requested timeout; for long-running work (builds, large "
       "test suites) re-run with a higher `timeoutMs` (up to 1800000 ms)."},
      {{ErrorKind::TimedOut, "Shell command timed out after 1800000 ms"},
       1800000,
       true,
       "Shell command timed out after 1800000 ms. That is the maximum `timeoutMs` (1800000 ms); narrow the command "
       "(e.g. a single package or a test subset) so it finishes within the limit."},
      {{ErrorKind::TimedOut, "x timed out after 1 ms"},
       2000000,
       false,
       "x timed out after 1 ms. That is the maximum `timeoutMs` (1800000 ms); narrow the command (e.g. a single "
       "package or a test subset) so it finishes within the limit."},
      {{ErrorKind::Other, "Failed to start shell command: No such file or directory"},
       300000,
       false,
       "Failed to start shell command: No such file or directory"},
      // Only the kind tells a timeout: words that speak of one are kept as they are.
      {{ErrorKind::Other, "Shell command timed out after 5 ms"}, 300000, false, "Shell command timed out after 5 ms"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_shell_timeout_error(c.error, c.timeout_ms, c.requested), c.expected) << c.error;
}

}  // namespace
}  // namespace shell_output_test
}  // namespace vexa::assistant::sandbox
