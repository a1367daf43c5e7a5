#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/catalogue.hpp"
#include "assistant/tools/validation.hpp"

namespace vexa::assistant::tools {
namespace validation_test {
namespace {

using nlohmann::json;

constexpr std::string_view kSchemaHeading = "\nThe expected input schema is:\n";

// The failure lines of a validation text, without its heading and schema.
std::vector<std::string> failure_lines(const std::string& text) {
  std::vector<std::string> lines;
  auto start = text.find(":\n");
  auto end = text.find(kSchemaHeading);
  if (start == std::string::npos || end == std::string::npos) return {"unexpected text: " + text};
  std::string body = text.substr(start + 2, end - start - 2);
  std::size_t at = 0;
  while (true) {
    auto nl = body.find('\n', at);
    lines.push_back(body.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

struct Case {
  std::string_view tool;
  std::string_view arguments;
  std::vector<std::string> lines;  // empty: the arguments pass
};

TEST(ToolInputValidation, AcceptsAndRefusesByTheToolSchemas) {
  const Case cases[] = {
      {"fs_list", "{}", {}},
      {"fs_list", R"({"path":"src","recursive":true,"limit":1})", {}},
      {"fs_read", R"({"path":"a.txt","offset":0})", {}},
      {"fs_write", R"({"path":"a.txt","content":"","createParents":false})", {}},
      {"bash_exec", R"({"command":"ls","timeoutMs":1800000,"maxOutputChars":1})", {}},
      {"web_search", R"({"query":"q","maxResults":20})", {}},
      {"web_fetch", R"({"url":"https://example.org","maxContentChars":1,"timeoutMs":1})", {}},
      {"history_query", R"({"sql":"SELECT 1","maxRows":1000})", {}},
      {"fs_request_grant", R"({"path":"~/.ssh","access":"read_write","reason":"git push"})", {}},
      {"ask_user", R"({"question":"q","options":null,"multiSelect":null,"context":null})", {}},
      {"ask_user", R"({"question":"q","options":[]})", {}},
      {"ask_user",
       R"({"question":"q","options":[{"label":"a","description":null},{"label":"b"}],"multiSelect":true})",
       {}},
      {"workspace_listAgents", "{}", {}},
      {"workspace_assignTask", R"({"workspaceAgentId":"a","title":"t","instructions":"i"})", {}},
      {"workspace_getTaskResult", R"({"taskId":"t"})", {}},
      // A number with a zero fraction is an integer.
      {"fs_glob", R"({"pattern":"*","limit":2.0})", {}},

      {"fs_glob", "{}", {"- at `(root)`: missing required property \"pattern\""}},
      {"fs_glob",
       R"({"pattern":"*","recursive":true})",
       {"- at `(root)`: additional properties are not allowed: \"recursive\""}},
      {"fs_glob",
       R"({"pattern":"*","b":1,"a":2})",
       {"- at `(root)`: additional properties are not allowed: \"a\", \"b\""}},
      {"fs_list", "null", {"- at `(root)`: null is not of type \"object\""}},
      {"fs_list", "[1]", {"- at `(root)`: [1] is not of type \"object\""}},
      {"fs_list", "7", {"- at `(root)`: 7 is not of type \"object\""}},
      {"history_query", R"("SELECT 1")", {"- at `(root)`: \"SELECT 1\" is not of type \"object\""}},
      {"bash_exec",
       R"({"command":"ls","timeoutMs":1800001})",
       {"- at `/timeoutMs`: 1800001 is greater than the maximum of 1800000"}},
      {"bash_exec", R"({"command":"ls","timeoutMs":0})", {"- at `/timeoutMs`: 0 is less than the minimum of 1"}},
      {"bash_exec",
       R"({"command":"ls","maxOutputChars":0})",
       {"- at `/maxOutputChars`: 0 is less than the minimum of 1"}},
      {"fs_read", R"({"path":"a","limit":0})", {"- at `/limit`: 0 is less than the minimum of 1"}},
      {"fs_read", R"({"path":"a","offset":-1})", {"- at `/offset`: -1 is less than the minimum of 0"}},
      {"web_search", R"({"query":"q","maxResults":21})", {"- at `/maxResults`: 21 is greater than the maximum of 20"}},
      {"history_query",
       R"({"sql":"SELECT 1","maxRows":1001})",
       {"- at `/maxRows`: 1001 is greater than the maximum of 1000"}},
      {"fs_glob", R"({"pattern":"*","limit":2.5})", {"- at `/limit`: 2.5 is not of type \"integer\""}},
      {"fs_glob", R"({"pattern":"*","limit":"3"})", {"- at `/limit`: \"3\" is not of type \"integer\""}},
      {"fs_request_grant",
       R"({"path":"/x","access":"write","reason":"r"})",
       {"- at `/access`: \"write\" is not one of the enum values [\"read_only\",\"read_write\"]"}},
      {"fs_request_grant",
       R"({"path":"/x","access":"read_only"})",
       {"- at `(root)`: missing required property \"reason\""}},
      {"ask_user",
       R"({"question":"q","options":[{"description":"no label"}]})",
       {"- at `/options/0`: missing required property \"label\""}},
      {"ask_user",
       R"({"question":"q","options":[{"label":"a"},{"label":"b","value":1}]})",
       {"- at `/options/1`: additional properties are not allowed: \"value\""}},
      {"ask_user", R"({"question":"q","options":5})", {"- at `/options`: 5 is not of type [\"array\",\"null\"]"}},
      {"workspace_listAgents",
       R"({"includeDisabled":"yes"})",
       {"- at `/includeDisabled`: \"yes\" is not of type \"boolean\""}},
      {"workspace_listAgents",
       R"({"includeDisabled":null})",
       {"- at `/includeDisabled`: null is not of type \"boolean\""}},
      {"workspace_assignTask",
       R"({"workspaceAgentId":"a","title":"t"})",
       {"- at `(root)`: missing required property \"instructions\""}},
      {"workspace_getTaskResult", R"({"taskId":5})", {"- at `/taskId`: 5 is not of type \"string\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    auto result = validate_builtin_tool_input(c.tool, json::parse(c.arguments));
    if (c.lines.empty()) {
      EXPECT_FALSE(result) << *result;
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(failure_lines(*result), c.lines);
    }
  }
}

TEST(ToolInputValidation, FailureTextNamesTheToolAndEndsWithThePrettySchema) {
  auto text = validate_builtin_tool_input("fs_glob", json::object());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Invalid parameters for tool `fs_glob`:\n"
            "- at `(root)`: missing required property \"pattern\"\n"
            "The expected input schema is:\n"
            "{\n"
            "  \"additionalProperties\": false,\n"
            "  \"properties\": {\n"
            "    \"limit\": {\n"
            "      \"minimum\": 1,\n"
            "      \"type\": \"integer\"\n"
            "    },\n"
            "    \"pattern\": {\n"
            "      \"type\": \"string\"\n"
            "    }\n"
            "  },\n"
            "  \"required\": [\n"
            "    \"pattern\"\n"
            "  ],\n"
            "  \"type\": \"object\"\n"
            "}");
}

TEST(ToolInputValidation, EveryBrokenRuleGetsItsOwnLine) {
  auto text = validate_builtin_tool_input("bash_exec", json::parse(R"({"timeoutMs":0,"cwd":3,"extra":1})"));
  ASSERT_TRUE(text);
  auto lines = failure_lines(*text);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "- at `(root)`: additional properties are not allowed: \"extra\"",
                       "- at `(root)`: missing required property \"command\"",
                       "- at `/cwd`: 3 is not of type \"string\"",
                       "- at `/timeoutMs`: 0 is less than the minimum of 1",
                   }));
}

TEST(ToolInputValidation, LongValuesAreShortenedInTheLine) {
  std::string long_text(300, 'x');
  auto text = validate_builtin_tool_input("fs_list", json{{"path", 1}, {"recursive", long_text}});
  ASSERT_TRUE(text);
  auto lines = failure_lines(*text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "- at `/path`: 1 is not of type \"string\"");
  EXPECT_EQ(lines[1], "- at `/recursive`: \"" + std::string(99, 'x') + "... is not of type \"boolean\"");
}

TEST(ToolInputValidation, OnlyExactBuiltinNamesAreChecked) {
  const json bad = json::parse("[1]");
  for (std::string_view name : {"fs_read", "ask_user", "history_query", "workspace_listAgents"})
    EXPECT_TRUE(validate_builtin_tool_input(name, bad)) << name;
  for (std::string_view name : {"", "Fs_read", "fsread", "fs.read", "mcp__vexa__fs_read", "mcp__github__create_issue",
                                "team.lookup", "agent_spawn"})
    EXPECT_FALSE(validate_builtin_tool_input(name, bad)) << name;
  const auto& entries = builtin_tool_validators().entries;
  for (const auto& definition : build_all_builtin_tool_definitions()) {
    auto entry = entries.find(definition.name);
    ASSERT_NE(entry, entries.end()) << definition.name << " did not compile";
    EXPECT_EQ(entry->second.input_schema, definition.input_schema);
  }
  EXPECT_EQ(entries.count("FS_LIST"), 0u);
}

TEST(ToolInputValidation, SchemaThatDoesNotCompileLeavesItsToolUnchecked) {
  BuiltinToolValidatorTable table;
  std::vector<ToolDefinition> definitions;
  definitions.push_back({"broken", "", json::parse(R"({"type":"object","properties":{"a":{"type":"nonsense"}}})")});
  definitions.push_back({"dangling", "", json::parse(R"({"$ref":"#/$defs/Missing"})")});
  definitions.push_back({"strict", "", json::parse(R"({"type":"object","required":["x"]})")});
  definitions.push_back({"strict", "", json::parse(R"({"type":"object","required":["y"]})")});
  definitions.push_back({"empty", "", json::object()});
  compile_builtin_tool_schemas(std::move(definitions), table);

  EXPECT_FALSE(table.entries.contains("broken"));
  EXPECT_FALSE(table.entries.contains("dangling"));
  EXPECT_FALSE(validate_tool_input(table, "broken", json::parse(R"({"a":1})")));
  // The later definition of a name replaces the earlier one.
  auto strict = validate_tool_input(table, "strict", json::object());
  ASSERT_TRUE(strict);
  EXPECT_EQ(failure_lines(*strict), std::vector<std::string>{"- at `(root)`: missing required property \"y\""});
  EXPECT_FALSE(validate_tool_input(table, "empty", json::parse("[null]")));
}

TEST(ToolInputValidation, PointerTokensAreEscapedAndReferencesFollowed) {
  BuiltinToolValidatorTable table;
  std::vector<ToolDefinition> definitions;
  definitions.push_back({"odd", "", json::parse(R"({
    "type": "object",
    "properties": {"a/b~c": {"type": "string"}, "list": {"type": "array", "items": {"$ref": "#/$defs/Item"}}},
    "$defs": {"Item": {"type": "object", "properties": {"n": {"type": "integer", "maximum": 3}}}}
  })")});
  compile_builtin_tool_schemas(std::move(definitions), table);
  auto text = validate_tool_input(table, "odd", json::parse(R"({"a/b~c": 1, "list": [{"n": 1}, {"n": 4}]})"));
  ASSERT_TRUE(text);
  auto lines = failure_lines(*text);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"- at `/a~1b~0c`: 1 is not of type \"string\"",
                                             "- at `/list/1/n`: 4 is greater than the maximum of 3"}));
}

TEST(ToolInputValidation, ConcurrentCallsShareOneTable) {
  std::vector<std::thread> threads;
  std::vector<std::string> texts(8);
  for (std::size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&texts, i] {
      for (int round = 0; round < 50; ++round) {
        auto text = validate_builtin_tool_input("web_search", json{{"query", "q"}, {"maxResults", 21}});
        texts[i] = text.value_or("passed");
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_EQ(failure_lines(texts[0]),
            std::vector<std::string>{"- at `/maxResults`: 21 is greater than the maximum of 20"});
}

}  // namespace
}  // namespace validation_test
}  // namespace vexa::assistant::tools
