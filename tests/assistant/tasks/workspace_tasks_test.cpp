// The pure parts of delegation: the roster order, description summaries and the texts
// that tell the model which agent ids it may use.
#include <gtest/gtest.h>

#include "assistant/tasks/workspace_tasks.hpp"

namespace vexa::assistant::tools {
namespace workspace_tasks_test {
namespace {

config::WorkspaceAgent agent(std::string id, std::string name, bool enabled = true) {
  config::WorkspaceAgent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.enabled = enabled;
  return a;
}

TEST(WorkspaceRoster, ManagerFirstThenByIdAndOnlyEnabledServers) {
  config::WorkspaceConfig cfg;
  cfg.id = "ws";
  cfg.default_agent_id = "m";
  cfg.agents = {agent("z", "Zed"), agent("m", "Manager"), agent("b", "Bee", false)};
  cfg.agents[0].selected_mcp_servers = {{"on", false}, {"off", true}};
  auto roster = tasks::workspace_roster(cfg);
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(roster[0].id, "m");
  EXPECT_EQ(roster[0].role, "manager");
  EXPECT_EQ(roster[1].id, "b");
  EXPECT_EQ(roster[2].id, "z");
  EXPECT_EQ(roster[2].mcp_server_ids, std::vector<std::string>{"on"});

  auto listed = workspace_agent_to_json(roster, false);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(workspace_agent_to_json(roster, true).size(), 3u);

  EXPECT_EQ(format_assignment_not_found("Zed", roster),
            "Workspace agent assignment not found in this workspace: Zed. `workspaceAgentId` must be one of the "
            "workspace agent ids, not a display name. Known ids: m (Manager), b (Bee, disabled), z (Zed)");
  EXPECT_EQ(tasks::format_assignment_not_found("x", {}),
            "Workspace agent assignment not found in this workspace: x. This workspace has no assigned agents.");
  EXPECT_EQ(format_assignment_disabled("b", roster),
            "Workspace agent assignment is disabled: b. Enable it in the workspace's agent settings, or assign to one "
            "of: m (Manager), z (Zed)");
  cfg.agents = {agent("b", "Bee", false)};
  EXPECT_EQ(format_assignment_disabled("b", tasks::workspace_roster(cfg)),
            "Workspace agent assignment is disabled: b. No other workspace agent is enabled — enable one in the "
            "workspace's agent settings.");
}

TEST(WorkspaceRoster, DescriptionSummaries) {
  std::string exact(240, 'a');
  std::string long_line = std::string(240, 'b') + "c";
  std::string wide = std::string(239, 'd') + "éé";
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"  \n \r\n\t", std::nullopt},
      {"\r\n  first line  \r\nsecond", "first line"},
      {exact, exact},
      {long_line, std::string(240, 'b') + "..."},
      {wide, std::string(239, 'd') + "é..."},
  };
  for (const auto& c : cases) EXPECT_EQ(tasks::summarize_agent_description(c.in), c.out) << c.in.value_or("<none>");
}

}  // namespace
}  // namespace workspace_tasks_test
}  // namespace vexa::assistant::tools
