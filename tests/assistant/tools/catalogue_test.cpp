#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/catalogue.hpp"
#include "json/writer.hpp"

namespace vexa::assistant::tools {
namespace catalogue_test {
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

// What a model is shown of each tool's arguments, byte for byte the reference text of
// tests/golden/tools/<name>.json.
TEST(ToolCatalogue, InputSchemasAreTheReferenceDocuments) {
  const auto golden = std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / "golden" / "tools";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(golden)) files += entry.path().extension() == ".json";
  auto all = build_all_builtin_tool_definitions();
  EXPECT_EQ(files, all.size());
  for (const auto& definition : all) {
    SCOPED_TRACE(definition.name);
    std::ifstream in(golden / (definition.name + ".json"), std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(json::to_compact(definition.input_schema) + "\n", text.str());
  }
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
}  // namespace catalogue_test
}  // namespace vexa::assistant::tools
