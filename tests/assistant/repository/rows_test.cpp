/*
 * Checks how stored columns become objects and how message parts and tool call keys become text.
 * Rows are written with raw SQL, which allows column texts the repository might not write itself,
 * and are then read through the normal load functions. Tool calls go through insert and update to
 * show that their JSON survives the round trip. The last two tests need no database and call plain
 * functions.
 */
#include <gmock/gmock.h>

#include "assistant/repository/rows.hpp"
#include "assistant/repository/tool_calls.hpp"
#include "assistant/repository/fixture.hpp"

namespace vexa::assistant::repository {
namespace rows_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using RowMapping = Repo;

TEST_F(RowMapping, StoredColumnTextsMapOrFailWithTheFirstBadColumnsLabel) {
  auto session = new_session();
  struct Case {
    const char* role;
    const char* content;
    const char* metadata;  // SQL literal
    const char* expect;    // "ok" or the start of the error
  };
  // Spaces and line breaks around a JSON value are accepted, but a second value after it, as in []
  // [], is an error. Position matters: case i is stored as message "m" plus i, and the checks
  // after the loop read m0 and m1 back, so new cases belong at the end.
  const Case cases[] = {
      {R"("user")", R"([{"type":"text","text":"a"}])", "NULL", "ok"},
      {R"(  "user"  )", "\n[]\n", "'null'", "ok"},
      {"user", "[]", "NULL", "Failed to parse message role: "},
      {"user", "nope", "NULL", "Failed to parse message role: "},  // both bad: the role, read first
      {R"("robot")", "[]", "NULL", "Failed to parse message role: "},
      {R"("user")", "[] []", "NULL", "Failed to parse message content: "},
      {R"("user")", R"([{"type":"text"}])", "NULL", "Failed to parse message content: "},
      {R"("user")", "[]", "'{'", "Failed to parse provider metadata: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "m" + std::to_string(i++);
    // Role and content are placed between single quotes, so a case must not contain one. Metadata
    // goes in bare, which lets a case choose between NULL and a quoted text.
    exec("INSERT INTO assistant_messages VALUES ('" + id + "', '" + session + "', '" + c.role + "', '" + c.content +
         "', " + c.metadata + ", 1)");
    auto m = on([&](db::Connection& conn) { return load_assistant_message(conn, id); });
    if (std::string_view(c.expect) == "ok") {
      ASSERT_TRUE(m && *m) << c.role << " " << c.content << ": " << (m ? "none" : m.error().text);
    } else {
      ASSERT_FALSE(m) << c.role << " " << c.content;
      EXPECT_THAT(m.error().text, StartsWith(c.expect));
      // The error must also carry the parser's detail about where the text went wrong, not only
      // the label of the column.
      EXPECT_THAT(m.error().text, HasSubstr("line"));
    }
  }
  auto with_null = on([&](db::Connection& conn) { return load_assistant_message(conn, "m1"); });
  ASSERT_TRUE(with_null->value().provider_metadata);  // the text null is a present null
  EXPECT_TRUE(with_null->value().provider_metadata->is_null());
  auto without = on([&](db::Connection& conn) { return load_assistant_message(conn, "m0"); });
  EXPECT_FALSE(without->value().provider_metadata);  // NULL is absent
}

TEST_F(RowMapping, RunColumnsNullNoticesIsAnEmptyListAndBareStatusFails) {
  auto session = new_session();
  // Notices, usage and completion time are all NULL here. Notices become an empty list, while the
  // other two stay absent.
  exec("INSERT INTO assistant_runs VALUES ('r1', '" + session +
       R"(', '"running"', '"retry"', 'c', 'p', 'm', NULL, NULL, NULL, 5, NULL, NULL))");
  // The status lacks its JSON quotes, so loading must fail instead of accepting the bare word.
  exec("INSERT INTO assistant_runs VALUES ('r2', '" + session +
       R"(', 'running', '"retry"', 'c', 'p', 'm', NULL, NULL, '[]', 5, NULL, NULL))");
  auto r1 = on([](db::Connection& c) { return load_assistant_run(c, "r1"); });
  ASSERT_TRUE(r1 && *r1) << (r1 ? "none" : r1.error().text);
  EXPECT_TRUE((*r1)->notices.empty());
  EXPECT_FALSE((*r1)->usage);
  EXPECT_FALSE((*r1)->completed_at);
  EXPECT_EQ((*r1)->trigger, ar::RunTrigger::Retry);
  auto r2 = on([](db::Connection& c) { return load_assistant_run(c, "r2"); });
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().text, StartsWith("Failed to parse run status: "));
}

TEST_F(RowMapping, ToolCallJsonColumnsComeBackUnchanged) {
  auto session = new_session();
  auto run = new_run(session);
  // Covers each kind of JSON value, including false, null and an empty array, which a check for
  // emptiness could mistake for no value.
  const nlohmann::json values[] = {
      nlohmann::json::object({{"a", {1, 2}}}), nlohmann::json::array(), "s", 1.5, true, false, nullptr};
  int i = 0;
  for (const auto& v : values) {
    std::string id = "call_" + std::to_string(i++);
    auto stored = on([&](db::Connection& c) {
      return insert_assistant_tool_call(c, id, run.id, session, "fs_read", v, ar::ToolCallStatus::Running);
    });
    ASSERT_TRUE(stored) << stored.error();
    auto updated = on([&](db::Connection& c) {
      return update_assistant_tool_call(c, run.id, id, ar::ToolCallStatus::Completed, v, std::nullopt);
    });
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->id, id);
    EXPECT_EQ(updated->params, v) << v.dump();
    // For the null value the result must still be present and hold null. Treating it as missing
    // would make a finished call look as if it had no result.
    ASSERT_TRUE(updated->result);
    EXPECT_EQ(*updated->result, v);
  }
}

TEST(ToolCallKey, KeepsTheModelsIdReadableAndOlderKeysAsTheyAre) {
  EXPECT_EQ(tool_call_key("call_1", "run-a"), "call_1:run-a");
  EXPECT_EQ(tool_call_id_of_key("call_1:run-a", "run-a"), "call_1");
  // Only one suffix at the very end is removed, so an id that itself contains the run id stays
  // whole. A key without this run's suffix comes back as it is, whether it has no suffix or that
  // of another run.
  EXPECT_EQ(tool_call_id_of_key("codex:run-a:item:run-a", "run-a"), "codex:run-a:item");
  EXPECT_EQ(tool_call_id_of_key(":run-a", "run-a"), "");
  EXPECT_EQ(tool_call_id_of_key("call_1", "run-a"), "call_1");
  EXPECT_EQ(tool_call_id_of_key("call_1:run-b", "run-a"), "call_1:run-b");
}

TEST(MessagePlainText, RendersPartsJoinedByABlankLine) {
  using P = std::vector<ar::ContentPart>;
  struct Case {
    P parts;
    std::string text;
  };
  // An image adds neither text nor a separator, so a result followed by an image ends without a
  // blank line. A tool result is shown as a JSON string, with its inner quotes escaped.
  const Case cases[] = {
      {P{}, ""},
      {P{ar::ImagePart{"i", "p", "image/png", {}, {}, {}}}, ""},
      {P{ar::TextPart{""}}, ""},
      {P{ar::TextPart{"A"}, ar::TextPart{"B"}}, "A\n\nB"},
      {P{ar::ThinkingPart{"T", "sig"}, ar::ToolUsePart{"c", "ls", nlohmann::json::object()}}, "T\n\nTool use `ls`: {}"},
      {P{ar::ToolResultPart{"c", "done \"x\"", {}, {}}, ar::ImagePart{"i", "p", "m", {}, {}, {}}},
       R"(Tool result: "done \"x\"")"},
  };
  for (const auto& c : cases) {
    ar::AssistantMessage m;
    m.content = c.parts;
    EXPECT_EQ(message_plain_text(m), c.text);
  }
  // An empty text part still yields one entry. The plain text above is empty because that entry is
  // empty, not because the part was dropped.
  EXPECT_EQ(render_part_texts({ar::TextPart{""}}), std::vector<std::string>{""});
}

}  // namespace
}  // namespace rows_test
}  // namespace vexa::assistant::repository
