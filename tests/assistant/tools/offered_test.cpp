#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/catalogue.hpp"
#include "assistant/tools/offered.hpp"

namespace vexa::assistant::tools {
namespace offered_test {
namespace {

ToolDefinition builtin(std::string_view name) { return find_builtin_tool(name)->definition(); }

using records::SessionContext;
using records::WorkspaceAgentSummary;

std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

WorkspaceAgentSummary agent(std::string definition_id, bool is_default) {
  WorkspaceAgentSummary a;
  a.id = "wa-" + definition_id;
  a.agent_definition_id = std::move(definition_id);
  a.is_default = is_default;
  return a;
}

SessionContext context(std::optional<std::string> automation, std::vector<WorkspaceAgentSummary> roster,
                       bool agent_workspace, config::ShellMode shell, bool web) {
  SessionContext c;
  c.automation_id = std::move(automation);
  c.workspace_agents = std::move(roster);
  if (agent_workspace) c.agent_workspace_id = "aw-1";
  c.execution.shell.mode = shell;
  c.execution.web.enabled = web;
  return c;
}

const std::vector<std::string> kManager = {"workspace_listAgents", "workspace_assignTask", "workspace_getTaskResult",
                                           "ask_user"};
const std::vector<std::string> kWorkspace = {"fs_list",  "fs_glob",          "fs_read",
                                             "fs_write", "fs_request_grant", "history_query"};

std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(OfferedTools, SessionContextDecidesTheBuiltinTools) {
  using config::ShellMode;
  struct Case {
    std::string what;
    SessionContext context;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"bare session, web flag off",
       context(std::nullopt, {}, false, ShellMode::Full, false),
       {"web_search", "web_fetch"}},
      {"agent workspace, shell off, web off", context(std::nullopt, {}, true, ShellMode::Off, false), kWorkspace},
      {"agent workspace, restricted shell, web on", context(std::nullopt, {}, true, ShellMode::Restricted, true),
       join({kWorkspace, {"bash_exec", "web_search", "web_fetch"}})},
      {"agent workspace, full shell, web off", context(std::nullopt, {}, true, ShellMode::Full, false),
       join({kWorkspace, {"bash_exec"}})},
      {"default agent as itself",
       context("def-1", {agent("def-2", false), agent("def-1", true)}, true, ShellMode::Off, false),
       join({kManager, kWorkspace})},
      {"default agent without agent workspace", context("def-1", {agent("def-1", true)}, false, ShellMode::Off, false),
       join({kManager, {"web_search", "web_fetch"}})},
      {"same id on a member entry",
       context("def-1", {agent("def-1", false)}, false, ShellMode::Off, false),
       {"web_search", "web_fetch"}},
      {"default entry of another agent",
       context("def-1", {agent("def-2", true)}, false, ShellMode::Off, false),
       {"web_search", "web_fetch"}},
      {"id differs only in case",
       context("DEF-1", {agent("def-1", true)}, false, ShellMode::Off, false),
       {"web_search", "web_fetch"}},
      {"empty roster", context("def-1", {}, false, ShellMode::Off, false), {"web_search", "web_fetch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names(build_tool_definitions(c.context, {})), c.expected);
  }
}

TEST(OfferedTools, BuiltinsCarryTheCatalogueDefinitionsAndMcpToolsComeLastUnchanged) {
  std::vector<ToolDefinition> mcp = {
      {"mcp__github__create_issue", "Create an issue", nlohmann::json::parse(R"({"type":"object","z":1,"a":2})")},
      {"mcp__files12__read", "MCP tool `read`", nlohmann::json("not a schema")},
  };
  auto tools = build_tool_definitions(context(std::nullopt, {}, false, config::ShellMode::Off, false), mcp);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].description, builtin("web_search").description);
  EXPECT_EQ(tools[1].input_schema, builtin("web_fetch").input_schema);
  for (std::size_t i = 0; i < mcp.size(); ++i) {
    EXPECT_EQ(tools[2 + i].name, mcp[i].name);
    EXPECT_EQ(tools[2 + i].description, mcp[i].description);
    EXPECT_EQ(tools[2 + i].input_schema, mcp[i].input_schema);
  }
}

TEST(OfferedTools, McpListingHasTitleOpenWorldHintAndAnObjectSchema) {
  std::vector<ToolDefinition> defs = {
      builtin("fs_read"), {"mcp__x__y", "d", nlohmann::json::array({1})}, {"mcp__x__z", "", nullptr}};
  auto listings = tool_defs_to_mcp_tools(defs);
  ASSERT_EQ(listings.size(), 3u);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(listings[i].name, defs[i].name);
    EXPECT_EQ(listings[i].title, defs[i].name);
    EXPECT_EQ(listings[i].description, defs[i].description);
    EXPECT_TRUE(listings[i].open_world_hint);
  }
  EXPECT_EQ(listings[0].input_schema, builtin("fs_read").input_schema);
  EXPECT_EQ(listings[1].input_schema, nlohmann::json::object());
  EXPECT_EQ(listings[2].input_schema, nlohmann::json::object());
}

}  // namespace
}  // namespace offered_test
}  // namespace vexa::assistant::tools
