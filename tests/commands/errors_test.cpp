#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/errors.hpp"

namespace vexa::commands {
namespace {

TEST(CommandTexts, LoggedInSearch) {
  EXPECT_TRUE(contains_logged_in_text("  Logged in using ChatGPT"));
  EXPECT_TRUE(contains_logged_in_text("status:\nLogged in"));
  EXPECT_TRUE(contains_logged_in_text("Logged in"));
  EXPECT_FALSE(contains_logged_in_text("logged in"));
  EXPECT_FALSE(contains_logged_in_text("Logged"));
  EXPECT_FALSE(contains_logged_in_text(""));
}

TEST(CommandTexts, ToolUseIdsAndAbsentRecords) {
  EXPECT_EQ(tool_use_id_or_new_uuid("toolu_1"), "toolu_1");
  auto a = tool_use_id_or_new_uuid(std::nullopt);
  auto b = tool_use_id_or_new_uuid(std::nullopt);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);

  auto missing = require_mcp_server_after_disconnect(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "MCP server not found after disconnect");
  auto run = make_run_not_found_error(std::nullopt, "run-7");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "run not found: run-7");
  assistant::records::AssistantRun r;
  r.id = "run-7";
  EXPECT_EQ(make_run_not_found_error(r, "run-7")->id, "run-7");

  EXPECT_FALSE(clone_optional_string(std::nullopt));
  EXPECT_EQ(clone_optional_string(std::filesystem::path("/tmp/a\xff")), "/tmp/a\xEF\xBF\xBD");
}

TEST(CommandTexts, ClaudeFailureTexts) {
  struct FailCase {
    const char* event;
    const char* text;
  };
  const FailCase cases[] = {
      {R"({"errors":["first"],"result":"second","error":"third"})", "first"},
      {R"({"errors":[],"error":"third"})", "third"},
      {R"({"errors":[1],"result":"second"})", "second"},
      {R"({"result":5,"error":"third"})", "third"},
      {R"({"is_error":true})", "Claude Code run failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_run_failure_text(nlohmann::json::parse(c.event)), c.text) << c.event;
  auto obj = nlohmann::json::parse(R"({"result":"r","error":"e"})");
  EXPECT_EQ(get_json_result_field(std::nullopt, obj), "r");
  EXPECT_EQ(get_json_error_field(std::string("earlier"), obj), "earlier");
  EXPECT_FALSE(get_json_error_field(std::nullopt, nlohmann::json::parse(R"({"error":{"x":1}})")));

  EXPECT_EQ(parse_json_or_empty_object("not json"), nlohmann::json::object());
  EXPECT_EQ(parse_json_or_empty_object(R"({"b":1,"a":[true]})"), nlohmann::json::parse(R"({"a":[true],"b":1})"));
  EXPECT_EQ(parse_json_or_empty_object("null"), nlohmann::json());
}

TEST(CommandTexts, FileSystemFailures) {
  auto gone = make_path_not_found_error(std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
                                        "notes/a.md");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Path not found: notes/a.md: No such file or directory");
  auto del = make_delete_failed_error(std::make_error_code(std::errc::permission_denied), "/w/x");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), "Failed to delete /w/x: Permission denied");
  EXPECT_TRUE(make_delete_failed_error({}, "/w/x"));
  auto prep = make_prepare_default_workspace_error(std::make_error_code(std::errc::read_only_file_system));
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error(), "Failed to prepare default workspace: Read-only file system");
}

TEST(CommandTexts, AgentIdsOfAWorkspace) {
  config::WorkspaceConfig cfg;
  cfg.agents.resize(2);
  cfg.agents[0].id = "manager";
  cfg.agents[1].id = "writer";
  EXPECT_EQ(*collect_into_vec(cfg), (std::vector<std::string>{"manager", "writer"}));
  auto failed = collect_into_vec(fail("read: /w/.vexa/config.json: No such file or directory"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read: /w/.vexa/config.json: No such file or directory");
}

std::vector<std::string> sorted_names(std::vector<std::pair<const char*, bool>> listing) {
  std::vector<WorkspaceDirEntry> entries;
  for (auto [name, dir] : listing) entries.push_back({std::string("/w/") + name, name, dir ? "directory" : "file"});
  sort_dir_entries(entries);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(DirectoryListing, DirectoriesFirstThenNamesIgnoringCase) {
  EXPECT_EQ(sorted_names({{"b.txt", false}, {"A", false}, {"a.md", false}, {"Zdir", true}, {"adir", true}}),
            (std::vector<std::string>{"adir", "Zdir", "A", "a.md", "b.txt"}));
  // Equal but for case: the listing's order stays.
  EXPECT_EQ(sorted_names({{"readme", false}, {"README", false}, {"Readme", false}}),
            (std::vector<std::string>{"readme", "README", "Readme"}));
  // Full case mapping: "ß" upper-cases to "SS", so "straße" sorts with "STRASSE".
  EXPECT_EQ(sorted_names({{"strasse2", false}, {"stra\xC3\x9F" "e", false}, {"strasse1", false}}),
            (std::vector<std::string>{"stra\xC3\x9F" "e", "strasse1", "strasse2"}));
  EXPECT_EQ(sorted_names({{"\xC3\xA9t\xC3\xA9", false}, {"zeta", false}}),
            (std::vector<std::string>{"zeta", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(sorted_names({{"only", false}}), (std::vector<std::string>{"only"}));
}

}  // namespace
}  // namespace vexa::commands
