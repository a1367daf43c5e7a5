/*
 * Exercises the workspace file on disk and the templates that fill a new one. Saving writes
 * .vexa/config.json below the given root, loading reads it back, and edit_workspace_config applies
 * a change function to the stored config and returns the changed config or an error. The edit
 * steps share one file, so their order matters: each starts from what the last successful one
 * left. The template checks work on configs in memory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "vexa/build_info.hpp"

namespace vexa::config {
namespace workspace_file_test {
namespace {

using testing::TempDir;

// The manager agent is first and helper second, so later checks can use agents[1] for helper. The
// helper is built from the manager template and then renamed.
WorkspaceConfig sample(const std::string& id = "ws1") {
  auto c = new_workspace_config(id, "Title", 1000, "manager");
  WorkspaceAgent other = manager_agent_template("helper", 1000);
  other.name = "Helper";
  c.agents.push_back(other);
  return c;
}

TEST(WorkspaceFile, SaveAndLoadRoundTripWithoutPreferredConnection) {
  TempDir dir;
  auto cfg = sample();
  ASSERT_FALSE(save_workspace_config(dir.path(), cfg));
  auto text = read_file(dir / ".vexa/config.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("preferredProviderConnectionId"), std::string::npos);
  EXPECT_EQ(text->rfind("{\n  \"version\": 1,\n  \"id\": \"ws1\",", 0), 0u) << *text;
  auto back = load_workspace_config(dir.path());
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_FALSE(save_workspace_config(dir.path(), *back));
  // Loading and saving again must leave the file byte for byte the same.
  EXPECT_EQ(*read_file(dir / ".vexa/config.json"), *text);
}

TEST(WorkspaceFile, LoadErrorsNameTheStepAndPath) {
  TempDir dir;
  auto missing = load_workspace_config(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Failed to read " + (dir / ".vexa/config.json").string() + ": No such file or directory (os error 2)");
  ASSERT_TRUE(create_dirs(dir / ".vexa"));
  // The empty array gives length 1, not 0: version at index 0 has a default, so id at index 1 is
  // the first member that cannot be filled in.
  std::ofstream(dir / ".vexa/config.json") << "[]";
  auto bad = load_workspace_config(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "Failed to parse " + (dir / ".vexa/config.json").string() +
                ": invalid length 1, expected struct WorkspaceConfig with 12 elements at line 1 column 2");
  // Opening replaces the earlier text, and the temporary stream is flushed at the end of the
  // statement, before the load below.
  std::ofstream(dir / ".vexa/config.json") << "\xEF\xBB\xBF{}";
  auto bom = load_workspace_config(dir.path());
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().text(), "Failed to parse " + (dir / ".vexa/config.json").string() +
                                    ": the file starts with a UTF-8 byte-order mark, which JSON does not allow "
                                    "(expected value at line 1 column 1)");
}

TEST(WorkspaceFile, EditsRefuseAndApplyAsDocumented) {
  TempDir dir;
  ASSERT_FALSE(save_workspace_config(dir.path(), sample()));
  auto edit = [&](auto fn) { return edit_workspace_config(dir.path(), fn); };

  auto r = edit([](WorkspaceConfig& c) { return change_delete_agent(c, "manager", 5); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Cannot delete the workspace's manager agent. Designate a different manager first.");
  r = edit([](WorkspaceConfig& c) { return change_delete_agent(c, "ghost", 5); });
  EXPECT_EQ(r.error().text, "Workspace agent not found: ghost");

  // A new workspace has no enabled schedule, so there is nothing to pause yet.
  r = edit([](WorkspaceConfig& c) { return change_set_schedule_paused(c, true, 5); });
  EXPECT_EQ(r.error().text, "Workspace is not periodic.");

  r = edit(
      [](WorkspaceConfig& c) { return change_set_schedule(c, IntervalSchedule{15}, Result<std::int64_t>(77), 6); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->schedule.enabled);
  r = edit([](WorkspaceConfig& c) { return change_set_schedule_paused(c, true, 7); });
  ASSERT_TRUE(r);
  // A new interval must not resume a paused schedule: paused was set by the step before and has to
  // survive the change from 15 to 30 minutes.
  r = edit(
      [](WorkspaceConfig& c) { return change_set_schedule(c, IntervalSchedule{30}, Result<std::int64_t>(99), 8); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->schedule.paused);
  // Passing no schedule turns the old one off and clears paused and the next run; the 0 given here
  // is not stored.
  r = edit([](WorkspaceConfig& c) { return change_set_schedule(c, std::nullopt, Result<std::int64_t>(0), 9); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->schedule.enabled);
  EXPECT_FALSE(r->schedule.paused);
  EXPECT_FALSE(r->schedule.next_run_at_unix_ms);

  // The star is kept as the time it was set, with 0 for none.
  r = edit([](WorkspaceConfig& c) { return change_set_starred(c, true, 10); });
  EXPECT_EQ(r->starred_at, 10);
  r = edit([](WorkspaceConfig& c) { return change_set_starred(c, false, 11); });
  EXPECT_EQ(r->starred_at, 0);

  // Updating MCP servers keeps a former reference's disabled flag.
  r = edit([](WorkspaceConfig& c) { return change_update_session_mcp(c, std::string("helper"), {"A"}, {"B"}, 12); });
  ASSERT_TRUE(r);
  AgentUpdate u;
  u.agent_id = "helper";
  u.name = "Helper 2";
  // These ids carry no disabled flags, so B can only be disabled because its earlier reference
  // was. C is new and starts enabled.
  u.selected_mcp_server_ids = {"A", "B", "C"};
  r = edit([&](WorkspaceConfig& c) { return change_update_agent(c, u, 13); });
  ASSERT_TRUE(r);
  const auto& refs = r->agents[1].selected_mcp_servers;
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_FALSE(refs[0].disabled);
  EXPECT_TRUE(refs[1].disabled);
  EXPECT_FALSE(refs[2].disabled);
}

TEST(Templates, DefaultsAndProviderAssignment) {
  auto caps = default_execution_capabilities();
  EXPECT_EQ(caps.shell.allowed_command_prefixes.size(), 26u);
  EXPECT_EQ(caps.shell.blocked_command_prefixes.size(), 10u);
  auto manager = manager_agent_template("m", 5);
  EXPECT_EQ(agent_tool_groups(manager.execution), (std::vector<std::string>{"dashboard", "tabs", "fs", "bash", "web"}));
  EXPECT_EQ(agent_tool_groups(caps), (std::vector<std::string>{"dashboard", "tabs", "fs"}));

  auto cfg = new_workspace_config("w", "T", 1, "m");
  // The first connection is disabled, so B is the first usable one; C is enabled as well but comes
  // later.
  std::vector<ProviderConnection> conns(3);
  conns[0].id = "A";
  conns[0].enabled = false;
  conns[1].id = "B";
  conns[1].enabled = true;
  conns[2].id = "C";
  conns[2].enabled = true;
  assign_default_provider_connection(cfg, conns, 9);
  EXPECT_EQ(cfg.preferred_provider_connection_id, "B");
  EXPECT_EQ(cfg.agents[0].provider_connection_ids, std::vector<std::string>{"B"});
  EXPECT_EQ(cfg.updated_at, 9);
  auto untouched = new_workspace_config("w", "T", 1, "m");
  // With no enabled connection nothing is assigned, and updated_at keeps its 1 instead of moving
  // to 9.
  assign_default_provider_connection(untouched, {conns[0]}, 9);
  EXPECT_EQ(untouched.updated_at, 1);
}

TEST(Templates, BundledTemplatesResolveAgainstTheBundledSource) {
  AppConfig cfg;
  auto none = list_agent_templates(cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Bundled skill source is not registered; cannot resolve 'code-review-checklist'.");
  SkillSourceConfig s;
  s.id = "abc";
  // The bundled source is recognised by its uri, not its id. Template slugs are then turned into
  // ids under the source's own id, abc, even though it has no local path.
  s.source = GitSkillSource{std::string(vexa::build_info::skills_repo_url), std::nullopt, std::nullopt};
  cfg.skill_sources = {s};
  auto views = list_agent_templates(cfg);
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].id, "code-reviewer");
  EXPECT_EQ((*views)[0].default_skill_ids,
            (std::vector<std::string>{"abc:code-review-checklist", "abc:review-simplicity-and-failure-modes",
                                      "abc:unbiased-second-opinion", "abc:self-reflection"}));
  EXPECT_EQ((*views)[1].id, "sow-tracker");
  EXPECT_EQ((*views)[1].default_execution.shell.blocked_command_prefixes.size(), 10u);
}

}  // namespace
}  // namespace workspace_file_test
}  // namespace vexa::config
