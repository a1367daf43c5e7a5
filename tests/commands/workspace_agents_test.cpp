// The agent commands against a real workspace folder: what they store, what they answer,
// and what they refuse without touching the file.
#include <gtest/gtest.h>

#include "commands/workspace_fixture.hpp"
#include "util/fs.hpp"

namespace vexa {
namespace workspace_agents_test {
namespace {

using json = nlohmann::json;
using testing::WorkspaceApp;

// Each test gets its own app with one new workspace, which already contains its manager agent.
// Answers are compared with the configuration read back from the folder, so a correct reply
// without a correct write does not pass.
struct Agents : ::testing::Test {
  WorkspaceApp app;
  std::string ws;
  Agents() { ws = app.create(); }

  // Takes the request by value and adds the workspace id, so tests name just the fields they care
  // about.
  json create(json request) {
    request["workspaceId"] = ws;
    return app.call_json("workspace_create_agent", json{{"request", request}}.dump());
  }
  // The raw text, so that comparing it before and after also catches a rewrite that changes
  // nothing but a timestamp.
  std::string file() { return *read_file(app.root_of(ws) / ".vexa" / "config.json"); }
  std::string manager() { return app.config_of(ws).default_agent_id; }
};

TEST_F(Agents, ACreatedAgentHasTheRecordDefaultsAndIsAppendedLast) {
  auto view = create({{"name", "Helper"}});
  auto cfg = app.config_of(ws);
  // The manager made with the workspace, and the new agent behind it.
  ASSERT_EQ(cfg.agents.size(), 2u);
  const auto& stored = cfg.agents.back();
  EXPECT_EQ(stored.id, view["id"].get<std::string>());
  EXPECT_EQ(view["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.description, "");
  EXPECT_EQ(stored.created_at, stored.updated_at);
  // An agent created without execution settings starts with the shell off, no allowed prefixes and
  // no extra paths, but with the blocked prefixes filled in. The default execution tested at the
  // end is a different, fuller set.
  EXPECT_EQ(stored.execution.shell.mode, config::ShellMode::Off);
  EXPECT_TRUE(stored.execution.shell.allowed_command_prefixes.empty());
  EXPECT_EQ(stored.execution.shell.blocked_command_prefixes.size(), 10u);
  EXPECT_TRUE(stored.execution.filesystem.extra_paths.empty());
  EXPECT_FALSE(view["isDefault"].get<bool>());
  EXPECT_EQ(view["workspaceId"], ws);

  std::string before = file();
  // A request may bring its own id, but one already in use is refused and nothing is written.
  EXPECT_EQ(app.call_error("workspace_create_agent",
                           json{{"request", {{"workspaceId", ws}, {"name", "Again"}, {"id", view["id"]}}}}.dump()),
            "Workspace agent already exists: " + view["id"].get<std::string>());
  EXPECT_EQ(file(), before);
}

TEST_F(Agents, UpdateKeepsDisabledServerFlagsAndUnresolvedSkills) {
  auto view = create({{"name", "Helper"}, {"selectedMcpServerIds", {"a", "b"}}});
  std::string id = view["id"];
  // Edits the stored configuration directly to set up what the create request did not: a disabled
  // server, and a skill from a remote source.
  app.edit(ws, [&](config::WorkspaceConfig& c) {
    for (auto& a : c.agents)
      if (a.id == id) {
        a.selected_mcp_servers[0].disabled = true;
        a.selected_skills.push_back(config::RemoteSkillRef{"https://example.invalid/skills.git", "gone"});
      }
  });
  // The new server list drops b, adds c and puts it before a. The skill list does not mention the
  // remote skill.
  json update = {{"workspaceId", ws},
                 {"agentId", id},
                 {"name", "Renamed"},
                 {"description", "d"},
                 {"selectedSkillIds", {"plain-skill"}},
                 {"selectedMcpServerIds", {"c", "a"}},
                 {"providerConnectionIds", {"p"}},
                 {"execution", view["execution"]},
                 {"enabled", true}};
  auto updated = app.call_json("workspace_update_agent", json{{"request", update}}.dump());
  EXPECT_EQ(updated["name"], "Renamed");
  // Disabled references are listed in the view too.
  EXPECT_EQ(updated["selectedMcpServerIds"], json({"c", "a"}));
  auto cfg = app.config_of(ws);
  const auto& a = cfg.agents.back();
  // The stored order follows the request, c before a, and the flag is matched by server id: a was
  // at index 0 and is now at index 1.
  ASSERT_EQ(a.selected_mcp_servers.size(), 2u);
  EXPECT_FALSE(a.selected_mcp_servers[0].disabled);  // c: newly selected
  EXPECT_TRUE(a.selected_mcp_servers[1].disabled);   // a: kept its flag; b left out
  // A skill id without a known source is a personal reference; the remote one the page
  // could not show stays stored.
  ASSERT_EQ(a.selected_skills.size(), 2u);
  EXPECT_EQ(std::get<config::PersonalSkillRef>(a.selected_skills[0]).slug, "plain-skill");
  EXPECT_EQ(std::get<config::RemoteSkillRef>(a.selected_skills[1]).slug, "gone");
  // An update replaces the agent's settings but not the time it was created.
  EXPECT_EQ(a.created_at, view["createdAt"].get<std::int64_t>());
}

TEST_F(Agents, RefusalsLeaveTheFileAsItWas) {
  std::string id = create({{"name", "Helper"}})["id"];
  std::string before = file();
  // The agent id is unknown, while the workspace is real, so the error has to be about the agent.
  json base = {{"workspaceId", ws}, {"agentId", "ghost"}, {"enabled", false}};
  struct Case {
    const char* command;
    std::string body;
    std::string error;
  } cases[] = {
      {"workspace_set_agent_enabled", json{{"request", base}}.dump(), "Workspace agent not found: ghost"},
      {"workspace_delete_agent", json{{"workspaceId", ws}, {"agentId", "ghost"}}.dump(),
       "Workspace agent not found: ghost"},
      {"workspace_delete_agent", json{{"workspaceId", ws}, {"agentId", manager()}}.dump(),
       "Cannot delete the workspace's manager agent. Designate a different manager first."},
      {"workspace_get_agent", json{{"workspaceId", "nowhere"}, {"agentId", id}}.dump(), "Workspace not found: nowhere"},
  };
  // The file is compared after each command, so that a failure names the command that wrote to it.
  for (const auto& c : cases) {
    EXPECT_EQ(app.call_error(c.command, c.body), c.error) << c.command;
    EXPECT_EQ(file(), before) << c.command;
  }
  // Reading an unknown agent of a known workspace is no error: the answer is null. An unknown
  // workspace is an error, as the last case shows.
  EXPECT_TRUE(app.call_json("workspace_get_agent", json{{"workspaceId", ws}, {"agentId", "ghost"}}.dump()).is_null());
}

TEST_F(Agents, EnableDisableAndDeleteAndTheListOrder) {
  std::string first = create({{"name", "Zed"}})["id"];
  std::string second = create({{"name", "  "}, {"description", "\n  does things  \n"}})["id"];
  // The manager cannot be deleted, but it can be disabled, and it stays the default agent all the
  // same.
  auto off = app.call_json("workspace_set_agent_enabled",
                           json{{"request", {{"workspaceId", ws}, {"agentId", manager()}, {"enabled", false}}}}.dump());
  EXPECT_FALSE(off["enabled"].get<bool>());
  EXPECT_TRUE(off["isDefault"].get<bool>());

  auto list = app.call_json("workspace_list_agents", json{{"workspaceId", ws}}.dump());
  ASSERT_EQ(list.size(), 3u);
  // The manager comes first even while disabled; the members follow, here in the order they were
  // created.
  EXPECT_EQ(list[0]["role"], "manager");
  EXPECT_TRUE(list[0]["isDefault"].get<bool>());
  EXPECT_EQ(list[1]["id"], first);
  EXPECT_EQ(list[1]["role"], "member");
  EXPECT_EQ(list[2]["displayName"], second);  // blank name: the id stands in
  EXPECT_FALSE(list[2].contains("agentName"));

  std::int64_t before = app.config_of(ws).updated_at;
  EXPECT_TRUE(app.call("workspace_delete_agent", json{{"workspaceId", ws}, {"agentId", first}}.dump()).ok);
  auto cfg = app.config_of(ws);
  EXPECT_EQ(cfg.agents.size(), 2u);
  // Not a strict comparison, because both writes may fall on the same clock reading.
  EXPECT_GE(cfg.updated_at, before);
  // A deleted agent reads like one that never existed.
  EXPECT_TRUE(app.call_json("workspace_get_agent", json{{"workspaceId", ws}, {"agentId", first}}.dump()).is_null());
}

// Needs no workspace, since the command is called without arguments. The mode is off although 26
// prefixes are listed, so the list takes effect once the shell is turned on.
TEST_F(Agents, TheDefaultExecutionForANewAgent) {
  auto e = app.call_json("workspace_agent_default_execution");
  EXPECT_EQ(e["shell"]["mode"], "off");
  EXPECT_EQ(e["shell"]["allowedCommandPrefixes"].size(), 26u);
  EXPECT_EQ(e["shell"]["allowedCommandPrefixes"].back(), "git remote -v");
  EXPECT_EQ(e["shell"]["blockedCommandPrefixes"].size(), 10u);
  ASSERT_EQ(e["filesystem"]["extraPaths"].size(), 1u);
  EXPECT_EQ(e["filesystem"]["extraPaths"][0]["access"], "read_only");
  EXPECT_EQ(e["web"]["enabled"], false);
}

}  // namespace
}  // namespace workspace_agents_test
}  // namespace vexa
