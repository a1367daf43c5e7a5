#include <gtest/gtest.h>

#include "commands/terminal_records.hpp"

namespace vexa::commands {
namespace {

TEST(TerminalEvents, OutputAndExitMessages) {
  EXPECT_EQ(serialize_terminal_event(terminal_output("hi\n")), R"({"type":"output","dataB64":"aGkK"})");
  EXPECT_EQ(serialize_terminal_event(terminal_output("")), R"({"type":"output","dataB64":""})");
  // Bytes that are not UTF-8 pass through unchanged.
  EXPECT_EQ(serialize_terminal_event(terminal_output(std::string("\xff\xfe\x00", 3))),
            R"({"type":"output","dataB64":"//4A"})");
  EXPECT_EQ(serialize_terminal_event(TerminalExit{std::nullopt}), R"({"type":"exit","code":null})");
  EXPECT_EQ(serialize_terminal_event(TerminalExit{0}), R"({"type":"exit","code":0})");
}

}  // namespace
}  // namespace vexa::commands
