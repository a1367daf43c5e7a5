/*
 * Drives the command dispatcher in-process: a name and a JSON body go into TestApp::call, and the
 * reply comes back as an ok flag plus JSON text. Errors arrive as JSON strings too, so the tests
 * compare the exact quoted text. The checks follow a call inward, from the table of names through
 * argument decoding to the command body. Tests that make calls build their own TestApp, so no
 * state passes between them.
 */
#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace vexa {
namespace dispatcher_test {
namespace {

using testing::TestApp;

TEST(Dispatcher, TableHasEveryCommandOnceAndSorted) {
  auto t = command_table();
  EXPECT_EQ(t.size(), 113u);
  std::size_t sync = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) {
      // Strictly less, so this one comparison proves both the order and that no name occurs twice.
      // The first entry has no predecessor and is skipped.
      EXPECT_LT(t[i - 1].name, t[i].name);
    }
    // The length bounds and the two totals are exact facts about the table, so adding, removing or
    // renaming a command can require new numbers here.
    EXPECT_GE(t[i].name.size(), 11u);
    EXPECT_LE(t[i].name.size(), 36u);
    if (t[i].sync) ++sync;
  }
  EXPECT_EQ(sync, 28u);
}

TEST(Dispatcher, NamesAreMatchedExactly) {
  TestApp app;
  // Wrong case, a trailing space, a mere prefix and the empty name: none may be trimmed, folded or
  // completed into a match.
  for (const char* name : {"App_version_detail", "app_version_detail ", "app_version", ""}) {
    auto out = app.call(name);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.json, "\"Command " + std::string(name) + " not found\"");
  }
  auto v = app.call("app_version_detail");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.json, "\"26.8.14\"");
  EXPECT_EQ(app.call("get_scheduler_paused").json, "false");
}

TEST(Dispatcher, ArgumentErrorsNameKeyAndCommand) {
  TestApp app;
  struct Case {
    const char* command;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"workspace_set_title", "{}",
       "invalid args `workspaceId` for command `workspace_set_title`: command workspace_set_title missing required key workspaceId"},
      {"workspace_set_title", R"({"workspaceId":5,"title":"x"})",
       "invalid args `workspaceId` for command `workspace_set_title`: invalid type: integer `5`, expected a string"},
      {"terminal_resize", R"({"sessionId":"s","cols":65536,"rows":1})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, expected u16"},
      {"terminal_resize", R"({"sessionId":"s","cols":-1,"rows":1})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
      {"workspace_preview_schedule", R"({"kind":{"type":"interval","intervalMinutes":5},"count":2.5})",
       "invalid args `count` for command `workspace_preview_schedule`: invalid type: floating point `2.5`, expected usize"},
      {"workspace_set_schedule", R"({"workspaceId":"w","kind":{"type":"weekly"}})",
       "invalid args `kind` for command `workspace_set_schedule`: unknown variant `weekly`, expected `interval` or `cron`"},
      {"workspace_read_file", R"({"request":{}})",
       "invalid args `request` for command `workspace_read_file`: missing field `workspaceId`"},
      {"workspace_set_title", "not json",
       "invalid args `workspaceId` for command `workspace_set_title`: command workspace_set_title expected a value for key workspaceId but the IPC call used a bytes payload"},
  };
  // Each body breaks at the key named in its error; 65536, for example, is one past the u16
  // maximum of 65535.
  for (const auto& c : cases) {
    auto out = app.call(c.command, c.body);
    EXPECT_FALSE(out.ok) << c.command;
    std::string expected;
    // Encodes the expected text as a JSON string, quotes included, to match the form of out.json.
    json::write_string(expected, c.error);
    EXPECT_EQ(out.json, expected) << c.body;
  }
}

TEST(Dispatcher, OptionalArgumentsReachTheBody) {
  TestApp app;
  // The optional member given as null was read: the body ran.
  auto schedule = app.call("workspace_set_schedule", R"({"workspaceId":"w","kind":null})");
  EXPECT_EQ(schedule.json, "\"Workspace not found: w\"");
  auto open = app.call("open_workspace_path", R"({"workspaceId":null,"target":"editor"})");
  EXPECT_EQ(open.json, "\"No workspace is available.\"");
  // A built body: the arguments were read, the session was looked for.
  auto sent =
      app.call("assistant_send_message", R"({"sessionId":"s","message":"m","connectionId":"c","images":[],"foo":1})");
  EXPECT_EQ(sent.json, "\"Assistant session not found: s\"");
}

TEST(Dispatcher, AgentTemplatesListUsesTheBundledSource) {
  TestApp app;
  auto out = app.call("agent_templates_list");
  // Stops here on failure, since searching an error text for templates would only add misleading
  // failures.
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_NE(out.json.find("\"id\":\"code-reviewer\""), std::string::npos);
  // Compares offsets in the text, so it checks list order.
  EXPECT_LT(out.json.find("code-reviewer"), out.json.find("sow-tracker"));
}

}  // namespace
}  // namespace dispatcher_test
}  // namespace vexa
