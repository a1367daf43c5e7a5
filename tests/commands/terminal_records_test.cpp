/*
 * Checks the exact JSON text of terminal output and exit messages. One test pins literal strings;
 * the other takes the serialized record, which holds ready-made base64, as the reference for the
 * writer that appends raw bytes straight to a buffer. The size computed from the byte count alone
 * must match that reference too.
 */
#include <gtest/gtest.h>

#include "commands/terminal_records.hpp"
#include "util/base64.hpp"

namespace vexa::commands {
namespace terminal_records_test {
namespace {

std::string output_message(std::string_view bytes) {
  std::string out;
  append_terminal_output_json(out, bytes);
  return out;
}

TEST(TerminalEvents, OutputAndExitMessages) {
  EXPECT_EQ(output_message("hi\n"), R"({"type":"output","dataB64":"aGkK"})");
  EXPECT_EQ(output_message(""), R"({"type":"output","dataB64":""})");
  // Bytes that are not UTF-8 pass through unchanged.
  EXPECT_EQ(output_message(std::string("\xff\xfe\x00", 3)), R"({"type":"output","dataB64":"//4A"})");
  // An unknown exit code is written as null, distinct from a real 0.
  EXPECT_EQ(serialize_terminal_event(TerminalExit{std::nullopt}), R"({"type":"exit","code":null})");
  EXPECT_EQ(serialize_terminal_event(TerminalExit{0}), R"({"type":"exit","code":0})");
}

TEST(TerminalEvents, OutputWrittenInOnePassIsTheRecordsMessage) {
  std::string big(200000, '\0');
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values. With lengths 0 to
  // 3 it covers each base64 padding.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (std::string bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\xe2\x82", 2), big}) {
    const std::string message = serialize_terminal_event(TerminalOutput{base64_encode(bytes)});
    EXPECT_EQ(output_message(bytes), message) << bytes.size();
    EXPECT_EQ(terminal_output_json_size(bytes.size()), message.size()) << bytes.size();
    // Appended after what a buffer already holds, that text stays as it was.
    std::string out = "kept";
    append_terminal_output_json(out, bytes);
    EXPECT_EQ(out, "kept" + message) << bytes.size();
  }
}

}  // namespace
}  // namespace terminal_records_test
}  // namespace vexa::commands
