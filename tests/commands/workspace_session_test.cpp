/*
 * Checks how the commands that get a workspace's session and set its MCP servers keep that session
 * in step with the workspace's configuration. Each test builds its own WorkspaceApp, creates a
 * workspace through the command, and then compares the JSON answers with the configuration on disk
 * or the rows in the workspace's database. Configuration changes are made between two calls, so
 * the second answer shows what the session took over.
 */
#include <gtest/gtest.h>

#include "assistant/repository/sessions.hpp"
#include "commands/workspace_fixture.hpp"

namespace vexa {
namespace workspace_session_test {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;
using testing::WorkspaceApp;

// Pastes the id into the JSON without escaping, so it suits only ids free of quotes and
// backslashes.
std::string ws_body(const std::string& id) { return R"({"workspaceId":")" + id + R"("})"; }

TEST(WorkspaceSession, IsCreatedOnceAndFoundAgain) {
  WorkspaceApp app;
  std::string id = app.create(R"({"title":"Research"})");
  // Read back for the default agent's id, which the test does not choose and expects to find as
  // the session's automationId.
  auto cfg = app.config_of(id);

  auto first = app.call_json("workspace_get_or_create_session", ws_body(id));
  const auto& s = first["session"];
  EXPECT_EQ(s["kind"], "interactive");
  EXPECT_EQ(s["title"], "Research");
  const auto& ctx = s["context"];
  EXPECT_EQ(ctx["workspaceId"], id);
  EXPECT_EQ(ctx["automationId"], cfg.default_agent_id);
  EXPECT_EQ(ctx["agentWorkspaceId"], id);
  EXPECT_EQ(ctx["automationName"], "Main");
  EXPECT_EQ(ctx["toolScopes"], nlohmann::json({"fs", "web"}));
  EXPECT_EQ(ctx["execution"]["shell"]["mode"], "restricted");
  ASSERT_EQ(ctx["workspaceAgents"].size(), 1u);
  EXPECT_EQ(ctx["workspaceAgents"][0]["role"], "manager");
  EXPECT_TRUE(ctx["workspaceAgents"][0]["isDefault"].get<bool>());
  // No connection was added to this app, so the key is left out rather than sent as null.
  EXPECT_FALSE(first.contains("providerConnectionId"));

  // Found again, unchanged: nothing is written.
  auto again = app.call_json("workspace_get_or_create_session", "{}");
  // The second call named no workspace and still reached this one, the only one the test created.
  // Comparing the whole session, updatedAt included, would show a rewrite that touched any field.
  EXPECT_EQ(again["session"], first["session"]);
  // Counts the stored sessions too, since a surplus one would not show in the answers.
  auto sessions = app.with_db(id, [](db::Connection& c) { return repo::list_assistant_sessions(c); });
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(WorkspaceSession, FollowsTheWorkspaceAndNamesTheConnection) {
  WorkspaceApp app;
  app.add_connection("B", true);
  std::string id = app.create();
  auto first = app.call_json("workspace_get_or_create_session", ws_body(id));
  EXPECT_EQ(first["providerConnectionId"], "B");

  // Changes one value of the workspace and one of its agent; the next call must carry both into
  // the existing session, under the same id.
  app.edit(id, [](config::WorkspaceConfig& c) {
    c.title = "Renamed";
    c.agents[0].execution.web.enabled = false;
  });
  auto renamed = app.call_json("workspace_get_or_create_session", ws_body(id));
  EXPECT_EQ(renamed["session"]["id"], first["session"]["id"]);
  EXPECT_EQ(renamed["session"]["title"], "Renamed");
  EXPECT_FALSE(renamed["session"]["context"]["execution"]["web"]["enabled"].get<bool>());
  // At least as late, not strictly later: both calls can fall on the same clock reading.
  EXPECT_GE(renamed["session"]["updatedAt"].get<std::int64_t>(), first["session"]["updatedAt"].get<std::int64_t>());
}

TEST(WorkspaceSession, WithoutADefaultAgentEveryCallStartsAFreshSession) {
  WorkspaceApp app;
  std::string id = app.create();
  // An id that matches no agent. The session then carries no automationId, and the second call
  // does not find the first call's session again.
  app.edit(id, [](config::WorkspaceConfig& c) { c.default_agent_id = "gone"; });
  auto a = app.call_json("workspace_get_or_create_session", ws_body(id));
  auto b = app.call_json("workspace_get_or_create_session", ws_body(id));
  EXPECT_NE(a["session"]["id"], b["session"]["id"]);
  EXPECT_FALSE(a["session"]["context"].contains("automationId"));
}

// The request's two lists are merged into one list of references on the agent. Selected A, B and
// disabled B, C give A on, B off, C off: B is in both, appears once, and disabled wins.
TEST(WorkspaceSession, UpdateMcpSetsTheSessionAndTheDefaultAgent) {
  WorkspaceApp app;
  std::string id = app.create();
  // No session yet: the command makes it first.
  auto out =
      app.call("workspace_update_session_mcp", R"({"request":{"workspaceId":")" + id +
                                                   R"(","mcpServerIds":["A","B"],"disabledMcpServerIds":["B","C"]}})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  auto cfg = app.config_of(id);
  const auto& refs = cfg.agents[0].selected_mcp_servers;
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].id, "A");
  EXPECT_FALSE(refs[0].disabled);
  EXPECT_EQ(refs[1].id, "B");
  EXPECT_TRUE(refs[1].disabled);
  EXPECT_EQ(refs[2].id, "C");
  EXPECT_TRUE(refs[2].disabled);

  auto session = app.call_json("workspace_get_or_create_session", ws_body(id))["session"];
  // The session gets only the servers left switched on, here A, while the agent's configuration
  // also remembers the disabled ones.
  EXPECT_EQ(session["context"]["mcpServerIds"], nlohmann::json({"A"}));
  auto sessions = app.with_db(id, [](db::Connection& c) { return repo::list_assistant_sessions(c); });
  // Still one session: the one the update made is the one the later call found.
  EXPECT_EQ(sessions.size(), 1u);

  // Without a disabled list, both named servers are on. The new selection replaces the old one, so
  // A is gone from the session.
  ASSERT_TRUE(app.call("workspace_update_session_mcp",
                       R"({"request":{"workspaceId":")" + id + R"(","mcpServerIds":["X","Y"]}})")
                  .ok);
  session = app.call_json("workspace_get_or_create_session", ws_body(id))["session"];
  EXPECT_EQ(session["context"]["mcpServerIds"], nlohmann::json({"X", "Y"}));
  EXPECT_EQ(app.call_error("workspace_update_session_mcp", R"({"request":{"workspaceId":"nope","mcpServerIds":[]}})"),
            "Workspace not found: nope");
}

}  // namespace
}  // namespace workspace_session_test
}  // namespace vexa
