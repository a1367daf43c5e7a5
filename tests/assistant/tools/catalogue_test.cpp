#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/catalogue.hpp"
#include "assistant/tools/params/params.hpp"
#include "json/writer.hpp"

namespace vexa::assistant::tools {
namespace {

ToolDefinition builtin(std::string_view name) { return find_builtin_tool(name)->definition(); }

std::size_t utf8_characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Expected {
  std::string_view name;
  std::size_t description_bytes;
  std::size_t description_characters;
};

// Order, names and description sizes a model sees; a lost or changed byte shows here.
TEST(ToolCatalogue, ThirteenToolsInFixedOrderWithTheirDescriptions) {
  const Expected expected[] = {
      {"workspace_listAgents", 125, 125},
      {"workspace_assignTask", 500, 498},
      {"workspace_getTaskResult", 238, 238},
      {"ask_user", 1595, 1585},
      {"fs_list", 152, 152},
      {"fs_glob", 112, 112},
      {"fs_read", 88, 88},
      {"fs_write", 129, 129},
      {"fs_request_grant", 561, 561},
      {"bash_exec", 358, 358},
      {"web_search", 93, 93},
      {"web_fetch", 116, 116},
      {"history_query", 937, 933},
  };
  auto all = build_all_builtin_tool_definitions();
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(all[i].name, expected[i].name);
    EXPECT_EQ(all[i].description.size(), expected[i].description_bytes);
    EXPECT_EQ(utf8_characters(all[i].description), expected[i].description_characters);
    EXPECT_NE(all[i].description.back(), '\n');
    EXPECT_TRUE(all[i].input_schema.is_object());
  }
}

TEST(ToolCatalogue, DescriptionsKeepTheirParagraphsAndPunctuation) {
  auto ask = builtin("ask_user").description;
  EXPECT_EQ(ask.find("\n\n"), ask.find("Use it only when") - 2);
  EXPECT_EQ(std::count(ask.begin(), ask.end(), '\n'), 6);  // four paragraphs
  EXPECT_TRUE(ask.starts_with("Ask the human a SHORT question and BLOCK until they answer."));
  EXPECT_TRUE(ask.ends_with("a modal is a poor place to read."));
  EXPECT_NE(ask.find(R"(an automatic "Other" free-text fallback)"), std::string::npos);
  EXPECT_NE(ask.find("yourself \u2014 the FE always appends one."), std::string::npos);

  EXPECT_TRUE(builtin("workspace_assignTask")
                  .description.starts_with(
                      "Assign a bounded task to an agent assigned to this workspace \u2014 including yourself"));
  EXPECT_NE(builtin("history_query").description.find("`SELECT name FROM sqlite_master WHERE type='table'`"),
            std::string::npos);
  EXPECT_TRUE(builtin("bash_exec").description.ends_with("the default is 300000 (5 min)."));
  EXPECT_NE(builtin("fs_request_grant").description.find("(e.g. `~/.ssh` for `git push`"), std::string::npos);
}

// Written out the way the tool list writes them: members in ascending byte order.
TEST(ToolCatalogue, WrittenOutSchemasAreExactlyTheListedDocuments) {
  const std::pair<ToolDefinition, std::string_view>
      cases[] =
          {
              {builtin("fs_list"),
               R"j({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},"path":{"type":"string"},"recursive":{"type":"boolean"}},"type":"object"})j"},
              {builtin("fs_glob"),
               R"j({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"})j"},
              {builtin("fs_read"),
               R"j({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},"offset":{"minimum":0,"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"})j"},
              {builtin("fs_write"),
               R"j({"additionalProperties":false,"properties":{"content":{"type":"string"},"createParents":{"type":"boolean"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})j"},
              {builtin("fs_request_grant"),
               R"j({"additionalProperties":false,"properties":{"access":{"description":"Requested access level. Prefer read_only unless writes are genuinely needed.","enum":["read_only","read_write"],"type":"string"},"path":{"description":"Absolute path or ~-prefixed path","type":"string"},"reason":{"description":"Brief explanation shown to the user in the approval modal. Be specific about why you need this path for the current task.","type":"string"}},"required":["path","access","reason"],"type":"object"})j"},
              {builtin("bash_exec"),
               R"j({"additionalProperties":false,"properties":{"command":{"type":"string"},"cwd":{"type":"string"},"maxOutputChars":{"minimum":1,"type":"integer"},"timeoutMs":{"description":"Command timeout in milliseconds (default 300000, max 1800000)","maximum":1800000,"minimum":1,"type":"integer"}},"required":["command"],"type":"object"})j"},
              {builtin("web_search"),
               R"j({"additionalProperties":false,"properties":{"maxResults":{"description":"Maximum number of results to return (default 10)","maximum":20,"minimum":1,"type":"integer"},"query":{"description":"The search query","type":"string"}},"required":["query"],"type":"object"})j"},
              {builtin("web_fetch"),
               R"j({"additionalProperties":false,"properties":{"maxContentChars":{"description":"Maximum characters of content to return (default 20000)","minimum":1,"type":"integer"},"timeoutMs":{"description":"Request timeout in milliseconds (default 15000)","minimum":1,"type":"integer"},"url":{"description":"The URL to fetch","type":"string"}},"required":["url"],"type":"object"})j"},
              {builtin("history_query"),
               R"j({"additionalProperties":false,"properties":{"maxRows":{"description":"Maximum rows to return (default 100, max 1000). Page larger result sets with LIMIT/OFFSET.","maximum":1000,"minimum":1,"type":"integer"},"sql":{"description":"A single read-only SQL statement (SELECT/WITH/EXPLAIN/PRAGMA/VALUES) against this workspace's data.sqlite.","type":"string"}},"required":["sql"],"type":"object"})j"},
              // The record-derived ones are the shared documents, unchanged.
              {builtin("workspace_listAgents"), kListWorkspaceAgentsParamsSchema},
              {builtin("workspace_assignTask"), kAssignWorkspaceTaskParamsSchema},
              {builtin("workspace_getTaskResult"), kGetWorkspaceTaskResultParamsSchema},
              {builtin("ask_user"), kAskUserParamsSchema},
          };
  std::set<std::string> seen;
  for (const auto& [definition, text] : cases) {
    SCOPED_TRACE(definition.name);
    EXPECT_EQ(json::to_compact(definition.input_schema), text);
    seen.insert(definition.name);
  }
  EXPECT_EQ(seen.size(), build_all_builtin_tool_definitions().size());
}

// The system prompt's section on calls that wait for the user goes with these.
TEST(ToolCatalogue, TheToolsThatWaitOnTheUserAreMarked) {
  std::vector<std::string> waiting;
  for (const auto& definition : build_all_builtin_tool_definitions())
    if (definition.waits_on_user) waiting.push_back(definition.name);
  EXPECT_EQ(waiting, (std::vector<std::string>{"ask_user", "fs_request_grant", "bash_exec"}));
}

TEST(ToolCatalogue, DefinitionsAreBuiltAfreshAndEqual) {
  auto first = build_all_builtin_tool_definitions();
  first[0].input_schema["mutated"] = true;
  auto second = build_all_builtin_tool_definitions();
  EXPECT_FALSE(second[0].input_schema.contains("mutated"));
  EXPECT_EQ(second[5].input_schema, builtin("fs_glob").input_schema);
}

}  // namespace
}  // namespace vexa::assistant::tools
