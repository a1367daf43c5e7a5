/*
 * Drives the commands that change single workspace settings and reads the result back from the
 * configuration on disk. A command that succeeds answers the JSON text "null", so the effect can
 * only be seen through config_of(); a refused one is checked by its exact error text.
 */
#include "commands/workspace_fixture.hpp"

namespace vexa {
namespace workspace_settings_test {
namespace {

using testing::WorkspaceApp;

TEST(WorkspaceSettings, TitleRules) {
  WorkspaceApp app;
  auto id = app.create();
  // The workspace does not exist either, yet the answer is about the name: the title is checked
  // before the workspace is looked up.
  EXPECT_EQ(app.call_error("workspace_set_title", R"({"workspaceId":"nobody","title":" \t "})"),
            "Workspace name cannot be empty.");
  std::string long_title;
  for (int i = 0; i < 101; ++i) long_title += "é";
  EXPECT_EQ(app.call_error("workspace_set_title", nlohmann::json{{"workspaceId", id}, {"title", long_title}}.dump()),
            "Workspace name must be 100 characters or less.");
  // Each "é" takes two bytes in UTF-8, so the cut from 202 to 200 bytes removes exactly one
  // character. Acceptance shows that the limit counts characters, not bytes.
  long_title.resize(200);  // 100 characters, 200 bytes
  EXPECT_EQ(app.call("workspace_set_title", nlohmann::json{{"workspaceId", id}, {"title", long_title}}.dump()).json,
            "null");
  EXPECT_EQ(
      app.call("workspace_set_title", nlohmann::json{{"workspaceId", id}, {"title", "  Quarterly report  "}}.dump())
          .json,
      "null");
  EXPECT_EQ(app.config_of(id).title, "Quarterly report");
}

TEST(WorkspaceSettings, StarOpenedProviderAndManager) {
  WorkspaceApp app;
  auto id = app.create();
  // Adds the workspace id to the given fields. An empty `{}` arrives as a JSON null, which the
  // assignment turns into an object.
  auto body = [&](nlohmann::json j) {
    j["workspaceId"] = id;
    return j.dump();
  };
  // Starring, unstarring and opening must leave updated_at as it is, which is compared after all
  // three.
  auto before = app.config_of(id).updated_at;
  EXPECT_EQ(app.call("workspace_set_starred", body({{"starred", true}})).json, "null");
  EXPECT_GT(app.config_of(id).starred_at, 0);
  EXPECT_EQ(app.call("workspace_set_starred", body({{"starred", false}})).json, "null");
  EXPECT_EQ(app.config_of(id).starred_at, 0);
  EXPECT_EQ(app.call("workspace_mark_opened", body({})).json, "null");
  EXPECT_GT(app.config_of(id).last_opened_at, 0);
  EXPECT_EQ(app.config_of(id).updated_at, before);

  // No connection has this id; the command stores it all the same, for the workspace and for its
  // agent.
  EXPECT_EQ(app.call("workspace_set_provider", body({{"providerConnectionId", "ghost"}})).json, "null");
  auto cfg = app.config_of(id);
  EXPECT_EQ(cfg.preferred_provider_connection_id, "ghost");
  EXPECT_EQ(cfg.agents[0].provider_connection_ids, std::vector<std::string>{"ghost"});
  // This command takes "default" as a literal id, unlike workspace_mark_opened below, which also
  // trims the blanks around it.
  EXPECT_EQ(app.call_error("workspace_set_provider", R"({"workspaceId":"default","providerConnectionId":"x"})"),
            "Workspace not found: default");

  EXPECT_EQ(app.call_error("workspace_set_default_agent", body({{"workspaceAgentId", "nobody"}})),
            "Workspace agent assignment not found: nobody");
  // "default" picks the first workspace for the other commands.
  EXPECT_EQ(app.call("workspace_mark_opened", R"({"workspaceId":" default "})").json, "null");
}

}  // namespace
}  // namespace workspace_settings_test
}  // namespace vexa
