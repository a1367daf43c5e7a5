// The line of a server's standard error that a start failure quotes.
#include "mcp/stderr_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::mcp {
namespace stderr_tail_test {
namespace {

TEST(StderrTail, KeepsTheLastLineWorthShowing) {
  // A case lists the chunks in the order they arrive. In the control character case the literal is
  // split before "b", since the compiler would otherwise read \x7fb as one hex escape. The lone
  // \xc3 begins a two-byte character that never ends, so it becomes U+FFFD.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"nothing written", {}, ""},
      {"blank lines only", {"\n  \n\t\n"}, ""},
      {"last complete line", {"one\ntwo\n"}, "two"},
      {"blank lines after it", {"npm ERR! network\n\n  \n"}, "npm ERR! network"},
      {"a line still being written", {"one\ntw", "o and more"}, "two and more"},
      {"a line split across chunks", {"first li", "ne\n"}, "first line"},
      {"colours and carriage returns", {"\x1b[31mnpm\x1b[0m ERR!\r\n"}, "npm ERR!"},
      {"control characters",
       {"a\x01\x7f"
        "b\n"},
       "ab"},
      {"invalid UTF-8", {"caf\xc3\n"}, "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    StderrTail tail;
    // Chunk edges are not line edges: "one\ntw" followed by "o and more" has to give "two and
    // more".
    for (const auto& chunk : c.chunks) tail.feed(chunk);
    EXPECT_EQ(tail.last_line(), c.want) << c.name;
  }
}

TEST(StderrTail, CutsALongLineAtACharacter) {
  StderrTail tail;
  // The two-byte é fills bytes 300 and 301. A cut after byte 300 would leave half of it, so the
  // expected text drops it whole and puts the ellipsis after the 299 letters.
  tail.feed(std::string(299, 'a') + "\xc3\xa9" + std::string(100000, 'b') + "\n");
  auto shown = tail.last_line();
  EXPECT_EQ(shown, std::string(299, 'a') + "\u2026");
  // Feeding and reading leave the token uncancelled; end() is what cancels it.
  EXPECT_FALSE(tail.ended().is_cancelled());
  tail.end();
  EXPECT_TRUE(tail.ended().is_cancelled());
}

}  // namespace
}  // namespace stderr_tail_test
}  // namespace vexa::mcp
