/*
 * Checks how an assistant session is set up from a workspace: the provider connections offered,
 * the session's context, the choice of the main session, the preview line and the list of agents.
 * Inputs are built in memory. A context is made from the workspace scope, an optional stored
 * session, the agent roster and an optional default-agent profile; session_context_eq then tells
 * whether an earlier context still matches a fresh one.
 */
#include <gtest/gtest.h>

#include "workspace/agent_profiles.hpp"
#include "workspace/session_context.hpp"
#include "config/templates.hpp"

namespace vexa::workspace {
namespace session_helpers_test {
namespace {
namespace ar = assistant::records;

config::AppConfig with_connections(std::vector<std::pair<std::string, bool>> list) {
  config::AppConfig app;
  for (auto& [id, enabled] : list) {
    config::ProviderConnection c;
    c.id = id;
    // Derived from the id, so that a test can tell whether names stay paired with ids.
    c.name = "Name " + id;
    c.enabled = enabled;
    app.provider_connections.push_back(c);
  }
  return app;
}

TEST(WorkspaceSessionHelpers, ConnectionOptionsPutThePreferredEnabledOneFirst) {
  // X is disabled and sits between two enabled connections, so it must drop out while A and B keep
  // their order. The scope's list only picks which one goes first: with {"B"}, A is still offered
  // after it.
  auto app = with_connections({{"A", true}, {"X", false}, {"B", true}});
  struct Case {
    std::vector<std::string> scope;
    std::vector<std::string> ids;
    std::optional<std::string> preferred;
  } cases[] = {
      {{"B"}, {"B", "A"}, "B"},
      {{"X"}, {"A", "B"}, "A"},
      {{"unknown", "X", "B"}, {"B", "A"}, "B"},  // the first usable one of the agent's list
      {{}, {"A", "B"}, "A"},
  };
  for (const auto& c : cases) {
    WorkspaceScope scope;
    scope.provider_connection_ids = c.scope;
    auto o = collect_session_connection_options(app, scope);
    EXPECT_EQ(o.provider_connection_ids, c.ids);
    EXPECT_EQ(o.provider_connection_names.size(), c.ids.size());
    EXPECT_EQ(o.provider_connection_names.front(), "Name " + c.ids.front());
    EXPECT_EQ(o.provider_connection_id, c.preferred);
  }
  auto none = collect_session_connection_options(with_connections({{"X", false}}), WorkspaceScope{});
  EXPECT_TRUE(none.provider_connection_ids.empty());
  EXPECT_FALSE(none.provider_connection_id);
}

TEST(WorkspaceSessionHelpers, ContextCarriesTheConversationAndFollowsTheDefaultAgent) {
  WorkspaceScope scope;
  scope.workspace_id = "w";
  scope.tool_scopes = {"fs", "web"};
  scope.selected_mcp_server_ids = {"S"};
  scope.disabled_mcp_server_ids = {"B"};
  scope.root_path = "/root";
  scope.execution.web.enabled = true;

  ar::AssistantSession stored;
  stored.context.mcp_server_ids = {"A", "B", "C"};
  stored.context.cli_session_id = "cli";
  stored.context.cli_session_provider = "codex";
  stored.context.cli_session_total = ar::CliSessionTotal{"cli", {12, 4, 0, 16}};
  stored.context.room_id = "room";

  // No default agent: the stored MCP list minus the disabled servers, the scope's execution.
  auto c = build_workspace_session_context(scope, stored, {}, std::nullopt);
  // The stored list takes precedence over the scope's selection, so S is absent; {A, B, C} without
  // the disabled B leaves {A, C}.
  EXPECT_EQ(c.mcp_server_ids, (std::vector<std::string>{"A", "C"}));
  EXPECT_FALSE(c.automation_id);
  EXPECT_FALSE(c.automation_name);
  EXPECT_TRUE(c.execution.web.enabled);
  EXPECT_EQ(c.cli_session_id, "cli");
  EXPECT_EQ(c.cli_session_provider, "codex");
  ASSERT_TRUE(c.cli_session_total);
  EXPECT_EQ(c.cli_session_total->total, (ar::RunUsage{12, 4, 0, 16}));
  EXPECT_EQ(c.room_id, "room");
  EXPECT_EQ(c.workspace_id, "w");
  EXPECT_EQ(c.agent_workspace_id, "w");

  AgentAutomationProfile profile;
  profile.id = "agent";
  profile.name = "Profile name";
  profile.execution.shell.mode = config::ShellMode::Full;
  ar::WorkspaceAgentSummary member{"agent", "agent", "Manager", "manager", true, std::nullopt};
  auto d = build_workspace_session_context(scope, std::nullopt, {member}, profile);
  // Nothing is stored this time, so the scope's selected S fills the list, while id, name and
  // execution come from the profile.
  EXPECT_EQ(d.mcp_server_ids, std::vector<std::string>{"S"});
  EXPECT_EQ(d.automation_id, "agent");
  EXPECT_EQ(d.automation_name, "Profile name");
  EXPECT_EQ(d.execution.shell.mode, config::ShellMode::Full);
  EXPECT_FALSE(d.cli_session_id);
  ASSERT_EQ(d.workspace_agents.size(), 1u);

  // The scope's agent name takes precedence over the profile's. The change stays in scope, so the
  // context built for the next comparison differs from d in automation_name.
  scope.agent_name = "Scope name";
  EXPECT_EQ(build_workspace_session_context(scope, std::nullopt, {}, profile).automation_name, "Scope name");

  // Renaming the default agent makes the stored context stale.
  EXPECT_FALSE(session_context_eq(d, build_workspace_session_context(scope, std::nullopt, {member}, profile)));
  auto e = d;
  EXPECT_TRUE(session_context_eq(d, e));
  // An absent description and an empty one count as different.
  e.workspace_agents[0].description = "";
  EXPECT_FALSE(session_context_eq(d, e));
  e = d;
  e.mcp_server_ids = {};
  EXPECT_FALSE(session_context_eq(d, e));
}

TEST(WorkspaceSessionHelpers, MainSessionIsTheLatestOfTheDefaultAgentInTheWorkspace) {
  auto session = [](std::string id, std::string agent, std::string ws, std::int64_t at) {
    ar::AssistantSession s;
    s.id = std::move(id);
    s.context.automation_id = std::move(agent);
    s.context.workspace_id = std::move(ws);
    s.updated_at = at;
    return s;
  };
  // The two newest, at 900 and 800, fail on workspace or agent. Of the rest, a and b tie at 500
  // and the later in the list wins, so reordering this list would change the expected id.
  std::vector<ar::AssistantSession> list = {session("other-ws", "m", "elsewhere", 900), session("a", "m", "w", 500),
                                            session("b", "m", "w", 500), session("other-agent", "x", "w", 800),
                                            session("old", "m", "w", 100)};
  EXPECT_EQ(find_workspace_main_session(list, "m", "w")->id, "b");
  EXPECT_FALSE(find_workspace_main_session(list, "nobody", "w"));
}

TEST(WorkspaceSessionHelpers, PreviewFirstLine) {
  std::string u240(240, 'x');
  std::string accents;
  // The limit counts characters, not bytes. Each é takes two bytes in UTF-8, so 241 of them are
  // 482 bytes, and the cut after 240 characters falls at byte 480, between two characters.
  for (int i = 0; i < 241; ++i) accents += "\u00e9";
  // Blank lines are skipped and the line found is trimmed. Exactly 240 characters stay whole; 241
  // become 240 plus "...".
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> preview;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"\n  \r\n\t first line \r\nsecond", "first line"}, {u240, u240},
      {u240 + "y", u240 + "..."},   {accents, accents.substr(0, 480) + "..."},          {" \n \r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_first_line(c.text), c.preview);
}

TEST(WorkspaceAgentProfiles, DefaultAgentFirstThenOldestWithDisplayNames) {
  auto cfg = config::new_workspace_config("w", "T", 50, "manager");
  auto agent = [](std::string id, std::string name, std::int64_t at) {
    config::WorkspaceAgent a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.created_at = at;
    a.description = "  ";
    // A flag of true leaves the server out: only "on" reaches selected_mcp_server_ids.
    a.selected_mcp_servers = {{"on", false}, {"off", true}};
    return a;
  };
  // Goes in front of the manager, so the configuration's order by time (90, 50, 10) differs from
  // the expected manager, early, late.
  cfg.agents.insert(cfg.agents.begin(), agent("late", "Late", 90));
  cfg.agents.push_back(agent("early", "  ", 10));
  config::AppConfig app;
  auto list = workspace_agent_list(app, cfg);
  ASSERT_EQ(list.agents.size(), 3u);
  EXPECT_EQ(list.agents[0].id, "manager");
  EXPECT_EQ(list.agents[0].role, "manager");
  EXPECT_TRUE(list.agents[0].is_default);
  EXPECT_EQ(list.agents[1].id, "early");
  // A name of blanks counts as none: the display name falls back to the id and agent_name stays
  // unset.
  EXPECT_EQ(list.agents[1].display_name, "early");
  EXPECT_FALSE(list.agents[1].agent_name);
  EXPECT_FALSE(list.agents[1].agent_description);
  EXPECT_EQ(list.agents[1].selected_mcp_server_ids, std::vector<std::string>{"on"});
  EXPECT_EQ(list.agents[2].role, "member");

  auto roster = session_agent_summaries(list);
  EXPECT_EQ(roster[0].display_name, "Main");
  EXPECT_FALSE(roster[1].description);

  auto profile = default_agent_automation_profile(app, cfg);
  ASSERT_TRUE(profile);
  // The creation time of 50 ms after the epoch, written as text with milliseconds and a UTC
  // offset.
  EXPECT_EQ(profile->created_at, "1970-01-01T00:00:00.050+00:00");
  // With an id that matches no agent there is no profile, and the list is ordered by creation
  // time: 10, 50, 90.
  cfg.default_agent_id = "gone";
  EXPECT_FALSE(default_agent_automation_profile(app, cfg));
  EXPECT_EQ(workspace_agent_list(app, cfg).agents[0].id, "early");  // no default: by creation time only
}

}  // namespace
}  // namespace session_helpers_test
}  // namespace vexa::workspace
