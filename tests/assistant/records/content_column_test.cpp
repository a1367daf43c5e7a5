/*
 * Checks the dedicated reader of stored message content, parse_content_column, against the general
 * parse_json_column. One loop writes lists of parts to text, reads them back and expects the same
 * text again; the other gives both readers the same hand-written texts and compares what they
 * return. That second loop states no expected results, so it proves that the readers agree, not
 * which answer is right.
 */
#include <gtest/gtest.h>

#include "assistant/records/columns.hpp"
#include "assistant/records/content_column.hpp"

namespace vexa::assistant::records {
namespace content_column_test {
namespace {

// What a content column reads as: the parts written back, or the error.
std::string outcome(const Result<std::vector<ContentPart>>& r) {
  // A success turns into JSON text that starts with `[` and a failure starts with `error: `, so
  // one string comparison covers both and a failure can't pass for a success.
  return r ? to_json_column(*r) : "error: " + r.error().text;
}

// The label ends up in the error text, so it has to match the wording parse_content_column
// produces, or the failing inputs would compare unequal.
std::string general(std::string_view text) {
  return outcome(parse_json_column<std::vector<ContentPart>>(text, "message content"));
}

// Stored content in the writer's form reads back as it was written, and any other text
// reads exactly as the general reader reads it, its errors included.
TEST(ContentColumn, ReadsAsTheGeneralReaderDoes) {
  // Optional fields occur both empty and filled, and an image's size takes the two ends of its
  // range, 0 and 4294967295. The first row is a message with no parts at all.
  std::vector<std::vector<ContentPart>> written = {
      {},
      {TextPart{""}},
      {TextPart{"plain"}, TextPart{"a \"quoted\" \\ back/slash\n\ttab \x01 é 😀 \x7f"}},
      {ThinkingPart{"think", std::nullopt}, ThinkingPart{"think", "sig"}},
      {ToolUsePart{"c1", "fs_read", nlohmann::json{{"path", "a.md"}, {"n", {1, -2, 2.5, nullptr, true, "x"}}}, {}},
       ToolUsePart{"c2", "t", nullptr, "model-id"}, ToolUsePart{"c3", "t", nlohmann::json::object(), {}}},
      {ToolResultPart{"c1", nlohmann::json{{"ok", true}}, std::nullopt, std::nullopt},
       ToolResultPart{"c1", "text", 5, std::nullopt}, ToolResultPart{"c1", nullptr, std::nullopt, -7},
       ToolResultPart{"c1", {1, 2}, 1, 2}},
      {ImagePart{"i", "p", "image/png", std::nullopt, std::nullopt, std::nullopt},
       ImagePart{"i", "p", "image/png", "f.png", 0, 4294967295u}},
      {TextPart{"t"}, ThinkingPart{"x", {}}, ToolUsePart{"c", "n", 1, {}}, ToolResultPart{"c", "r", {}, {}},
       ImagePart{"i", "p", "m", {}, 3, {}}},
  };
  for (const auto& parts : written) {
    std::string text = to_json_column(parts);
    SCOPED_TRACE(text);
    auto read = parse_content_column(text);
    // Stops here on a failed read, because the next line dereferences the result.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(to_json_column(*read), text);
    EXPECT_EQ(outcome(read), general(text));
  }

  // 125 brackets around the 1. With the list and the part object around them that makes 1 + 1 +
  // 125 = 127 open levels; the second text built from it adds one bracket and reaches 128.
  std::string deep = "1";
  for (int i = 0; i < 125; ++i) deep = "[" + deep + "]";
  // Some of these are valid and some are not. The two with a control byte or a bad UTF-8 byte are
  // ordinary literals, since a raw string would keep `\x01` as four characters.
  const char* other[] = {
      "",
      "[",
      "[]x",
      " []",
      "[ ]",
      "null",
      "{}",
      R"([{"type":"text","text":"x"}])",
      R"([{"type": "text", "text": "x"}])",
      R"([{"text":"x","type":"text"}])",
      R"([{"type":"text","text":"x","extra":1}])",
      R"([{"type":"text","text":"x","text":"y"}])",
      R"([{"type":"text","text":null}])",
      R"([{"type":"text","text":"x"},])",
      R"([{"type":"text","text":"bad \q escape"}])",
      R"([{"type":"text","text":"lone \ud800"}])",
      "[{\"type\":\"text\",\"text\":\"raw \x01 control\"}]",
      "[{\"type\":\"text\",\"text\":\"bad \xff utf-8\"}]",
      R"([{"type":"Text","text":"x"}])",
      R"([{"type":"thinking","text":"t","signature":null}])",
      R"([{"type":"thinking","text":"t","signature":5}])",
      R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n"}])",
      R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":{"a":1,"a":2}}])",
      R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":{"a":}}])",
      R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":null,"model_call_id":null}])",
      R"([{"type":"tool_result","tool_call_id":"c","payload":1,"completed_at":3}])",
      R"([{"type":"tool_result","tool_call_id":"c","payload":1,"completed_at":3,"started_at":1}])",
      R"([{"type":"tool_result","tool_call_id":"c","payload":1,"started_at":1.5}])",
      R"([{"type":"tool_result","tool_call_id":"c","payload":1,"started_at":9223372036854775808}])",
      R"([{"type":"tool_result","tool_call_id":"c","payload":1,"started_at":null}])",
      R"([{"type":"image","id":"i","path":"p","media_type":"m","width":-1}])",
      R"([{"type":"image","id":"i","path":"p","media_type":"m","height":4294967296}])",
      R"([{"type":"image","id":"i","path":"p","media_type":"m","height":2}])",
      R"([["text","x"]])",
  };
  std::vector<std::string> texts(std::begin(other), std::end(other));
  // Nesting at the depth limit and past it, inside a part's arguments.
  texts.push_back(R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":)" + deep + "}]");
  texts.push_back(R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":[)" + deep + "]}]");
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(parse_content_column(text)), general(text));
  }
}

}  // namespace
}  // namespace content_column_test
}  // namespace vexa::assistant::records
