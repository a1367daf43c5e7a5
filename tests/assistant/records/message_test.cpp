/*
 * Pins how content parts, roles, messages, pages and cursors are read from JSON and written back,
 * down to the wording of errors. The tables pair an input with an expected string: read_value
 * gives `ok` or the error, and round_trip gives the text written after reading. Parts are read
 * both from parsed values and from raw text, because only the text reader adds a line and column
 * and can notice a repeated field. The message tests build on the small message() fixture.
 */
#include <gtest/gtest.h>

#include "assistant/records/columns.hpp"
#include "assistant/records/message.hpp"
#include "support/record_cases.hpp"

namespace vexa::assistant::records {
namespace message_test {
namespace {

using vexa::testing::Case;
using vexa::testing::read_text;
using vexa::testing::read_value;
using vexa::testing::round_trip;

// A part may be an object with a `type` or an array whose first element is that type and whose
// other elements are the fields in order. Lengths in errors leave the type out:
// `["tool_use","c","n",{},"m",1]` has six elements and is reported as length 5 where 4 are
// expected.
TEST(ContentParts, ReadingFromValues) {
  // A tool use may lack `arguments`, but a tool result must have `payload`, even if it is null.
  // Unknown fields are passed over. With several fields missing, the first one is named, so a bare
  // tool_result reports `tool_call_id`. Whole-valued floats such as 2.0 are still refused for
  // integers.
  const Case cases[] = {
      {R"({"type":"text","text":""})", "ok"},
      {R"({"text":"hi","type":"text"})", "ok"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `thinking`, `tool_use`, `tool_result`, `image`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentPart"},
      {R"(null)", "invalid type: null, expected internally tagged enum ContentPart"},
      {R"({"type":"thinking","text":"t","signature":null})", "ok"},
      {R"({"type":"tool_use","tool_call_id":"c","tool_name":"n"})", "ok"},
      {R"({"type":"tool_use","tool_call_id":"c"})", "missing field `tool_name`"},
      {R"({"type":"tool_use","toolCallId":"c","tool_name":"n"})", "missing field `tool_call_id`"},
      {R"({"type":"tool_result","tool_call_id":"c"})", "missing field `payload`"},
      {R"({"type":"tool_result"})", "missing field `tool_call_id`"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":null})", "ok"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":1,"started_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":1,"completed_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":1,"started_at":-3,"completed_at":null})", "ok"},
      {R"({"type":"image","id":"i","path":"p","media_type":"image/png","width":0,"height":4294967295})", "ok"},
      {R"({"type":"image","id":"i","path":"p","media_type":"image/png","width":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"image","id":"i","path":"p","media_type":"image/png","width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"image","id":"i","path":"p","media_type":"image/png","height":2.0})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"type":"image","id":"i","path":"p","media_type":"image/png","width":"12"})",
       "invalid type: string \"12\", expected u32"},
      {R"({"type":"image","id":"i","path":"p","extra":{"deep":[1,{"x":null}]},"media_type":"m"})", "ok"},
      {R"(["thinking","t"])", "ok"},
      {R"(["text"])", "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
      {R"(["tool_use","c","n"])", "ok"},
      {R"(["tool_result","c"])", "invalid length 1, expected struct variant ContentPart::ToolResult with 4 elements"},
      {R"(["image","i","p","m"])", "ok"},
      {R"(["image","i","p"])", "invalid length 2, expected struct variant ContentPart::Image with 6 elements"},
      {R"([])", "missing field `type`"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["image","i","p","m",null,null,null,"x"])", "invalid length 7, expected 6 elements in sequence"},
      {R"(["tool_use","c","n",{},"m",1])", "invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<ContentPart>(c.json), c.expected) << c.json;
}

// A part's own fields come out in a fixed order and unknown ones disappear, but keys inside free
// values are sorted: `{"b":1,"a":{"d":2,"c":3}}` becomes `{"a":{"c":3,"d":2},"b":1}`. Missing
// arguments are written as null. In the image row the null field is left out and the 7 lands in
// `width`.
TEST(ContentParts, WrittenFormsLeaveOutAbsentOptionalsButKeepFreeValues) {
  const Case cases[] = {
      {R"({"text":"hi","type":"text","junk":1})", R"({"type":"text","text":"hi"})"},
      {R"(["thinking","t"])", R"({"type":"thinking","text":"t"})"},
      {R"({"type":"thinking","text":"t","signature":"sig"})", R"({"type":"thinking","text":"t","signature":"sig"})"},
      {R"({"type":"tool_use","tool_call_id":"c","tool_name":"n"})",
       R"({"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":null})"},
      {R"({"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":{"b":1,"a":{"d":2,"c":3}}})",
       R"({"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":{"a":{"c":3,"d":2},"b":1}})"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":null})",
       R"({"type":"tool_result","tool_call_id":"c","payload":null})"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":"s","started_at":1,"completed_at":2})",
       R"({"type":"tool_result","tool_call_id":"c","payload":"s","started_at":1,"completed_at":2})"},
      {R"(["image","i","p","m",null,7])", R"({"type":"image","id":"i","path":"p","media_type":"m","width":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ContentPart>(c.json), c.expected) << c.json;
}

TEST(ContentParts, StoredContentReadsFromText) {
  auto ok = parse_json_column<std::vector<ContentPart>>(
      R"([{"type":"text","text":"a"},{"payload":{"z":1,"z":2},"type":"tool_result","tool_call_id":"c"}])",
      "message content");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  // A key repeated inside a free value is accepted and the last one wins, here 2 over 1. Repeating
  // one of the part's own fields is an error, as the rows below show.
  EXPECT_EQ(std::get<ToolResultPart>((*ok)[1]).payload, nlohmann::json::parse(R"({"z":2})"));

  struct TextCase {
    const char* text;
    const char* expected;
  };
  // The column shows when the problem is noticed. A second `type` is caught at its key, whose
  // closing quote is column 22. A second `arguments` is reported only after the object has ended
  // at column 86, hence 87.
  const TextCase cases[] = {
      {R"([{"type":"text","type":"text","text":"a"}])", "duplicate field `type` at line 1 column 22"},
      {R"([{"type":"Image"}])",
       "unknown variant `Image`, expected one of `text`, `thinking`, `tool_use`, "
       "`tool_result`, `image` at line 1 column 16"},
      {R"({"type":"text","text":"a"})", "invalid type: map, expected a sequence at line 1 column 26"},
      {R"([{"type":"text"},{"type":"image"}])", "missing field `text` at line 1 column 17"},
      {R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":null,"arguments":1}])",
       "duplicate field `arguments` at line 1 column 87"},
      {R"([["text","a","b"]])", "invalid length 2, expected 1 element in sequence at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_column<std::vector<ContentPart>>(c.text, "message content");
    // The rows hold only errors, without the common prefix. An unexpected success gives `ok`,
    // which can't match a prefixed text, so it fails the row.
    EXPECT_EQ(r ? std::string("ok") : r.error().text, std::string("Failed to parse message content: ") + c.expected)
        << c.text;
  }
}

// Null is accepted as no list, and an empty list is accepted too. An error inside an element comes
// through unchanged, without the element's position.
TEST(ContentParts, ImageAttachmentsOfASentMessage) {
  using Images = std::optional<std::vector<ContentPart>>;
  const Case cases[] = {
      {R"(null)", "ok"},
      {R"([])", "ok"},
      {R"([{"type":"image","id":"i","path":"p","media_type":"image/png"}])", "ok"},
      {R"({"type":"image"})", "invalid type: map, expected a sequence"},
      {R"([{"type":"image","id":"i"}])", "missing field `path`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<Images>(c.json), c.expected) << c.json;
}

// A role can also be read from an object with the role as its key and null as its value, but it is
// written as a plain string.
TEST(MessageRecords, RolesAreCaseSensitive) {
  const Case cases[] = {
      {R"("tool")", "ok"},
      {R"({"assistant":null})", "ok"},
      {R"("System")", "unknown variant `System`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"user":1})", "invalid type: integer `1`, expected unit"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<MessageRole>(c.json), c.expected) << c.json;
  EXPECT_EQ(to_json_column(MessageRole::Assistant), R"("assistant")");
}

// Leaves the metadata unset and the content empty. Each caller gets its own copy to change.
AssistantMessage message() {
  AssistantMessage m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = MessageRole::Assistant;
  m.created_at = 1;
  return m;
}

// Empty content is still written as `[]`, while unset metadata has no key. Metadata that holds a
// JSON null is written as `null`, so the two states stay distinct in the text.
TEST(MessageRecords, MetadataIsLeftOutOnlyWhenAbsent) {
  auto m = message();
  EXPECT_EQ(json::to_compact(m), R"({"id":"m1","sessionId":"s1","role":"assistant","content":[],"createdAt":1})");
  m.provider_metadata = nlohmann::json();
  m.content.push_back(TextPart{"hello"});
  EXPECT_EQ(json::to_compact(m),
            R"({"id":"m1","sessionId":"s1","role":"assistant",)"
            R"("content":[{"type":"text","text":"hello"}],"createdAt":1,"providerMetadata":null})");
}

// A page without a cursor has no `nextCursor` key, though its empty tool calls are written as
// `[]`.
TEST(MessageRecords, PagesAndCursors) {
  MessagePage page;
  page.messages.push_back(message());
  page.total_count = 1;
  EXPECT_EQ(json::to_compact(page), R"({"messages":[{"id":"m1","sessionId":"s1","role":"assistant","content":[],)"
                                    R"("createdAt":1}],"toolCalls":[],"hasMore":false,"totalCount":1})");
  page.next_cursor = AssistantMessageCursor{"s1", -4, "m0"};
  page.has_more = true;
  // Looks only for the part that changed, including the cursor's place just before `hasMore`,
  // since the full text was compared above.
  EXPECT_NE(json::to_compact(page).find(R"("nextCursor":{"sessionId":"s1","createdAt":-4,"messageId":"m0"},)"
                                        R"("hasMore":true)"),
            std::string::npos);

  // Times are signed 64-bit, so -1 is fine and 9223372036854775808, one past the maximum, is not.
  // The array form needs all three fields.
  const Case cases[] = {
      {R"({"sessionId":"s","createdAt":-1,"messageId":"m"})", "ok"},
      {R"({"sessionId":"s","createdAt":1.5,"messageId":"m"})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"sessionId":"s","createdAt":9223372036854775808,"messageId":"m"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"sessionId":"s","messageId":"m"})", "missing field `createdAt`"},
      {R"(["s",1])", "invalid length 2, expected struct AssistantMessageCursor with 3 elements"},
      {R"(["s",1,"m"])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<AssistantMessageCursor>(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace message_test
}  // namespace vexa::assistant::records
