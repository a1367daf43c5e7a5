// The router as the engine meets it: names cleaned up, arguments checked before any
// handler, each name to its one handler, blocking tools off the loop.
#include <fstream>

#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/catalogue.hpp"
#include "assistant/tools/tool_fixture.hpp"

namespace vexa::assistant::tools::testing {
namespace router_test {
namespace {

TEST(NormalizeBuiltinToolName, PrefixAndDottedFamilies) {
  struct Case {
    const char* name;
    const char* normalized;
  } cases[] = {
      {"fs.read", "fs_read"},
      {"mcp__vexa__fs.read", "fs_read"},
      {"mcp__vexa__ask_user", "ask_user"},
      {"workspace.listAgents", "workspace_listAgents"},
      {"agent.spawn", "agent_spawn"},
      {"bash.exec", "bash_exec"},
      {"web.fetch", "web_fetch"},
      {"mcp__vexa__", ""},
      {"mcp__vexa__team.lookup", "team.lookup"},  // no dot replacement outside the families
      {"Fs.read", "Fs.read"},
      {"mcp__vexa", "mcp__vexa"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_builtin_tool_name(c.name), c.normalized) << c.name;
}

class Router : public ToolTest {};

TEST_F(Router, EachNameReachesItsOneHandler) {
  std::ofstream(root / "notes.txt") << "alpha\nbeta\n";
  struct Case {
    std::string name;
    json args;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"fs.read", {{"path", "notes.txt"}}, ""},
      {"mcp__vexa__fs.read", {{"path", "notes.txt"}}, ""},
      {"agent.spawn", json::object(),
       "Global agent tools are no longer available. Use workspace-local task delegation instead."},
      {"agent_", json::object(),
       "Global agent tools are no longer available. Use workspace-local task delegation instead."},
      {"web_", json::object(), "Unknown local tool: web_"},
      {"bash_", json::object(), "Unknown local tool: bash_"},
      {"fs_delete", json::object(), "Unknown local tool: fs_delete"},
      {"FS_READ", json::object(), "FS_READ failed: Unknown external MCP tool: FS_READ"},
      {"fsread", json::object(), "fsread failed: Unknown external MCP tool: fsread"},
      {"mcp__vexa__team.lookup", json::object(), "team.lookup failed: Unknown external MCP tool: team.lookup"},
      {"mcp__vexa__", json::object(), " failed: Unknown external MCP tool: "},
  };
  for (auto& c : cases) {
    auto r = call(c.name, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_NE(r->dump().find("alpha"), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
}

TEST_F(Router, ArgumentsThatBreakTheSchemaFailBeforeTheHandler) {
  // ask_user would wait for the user, history_query would query, bash_exec would ask.
  for (const char* name : {"ask_user", "history_query", "bash_exec", "mcp__vexa__fs_write"}) {
    auto r = call(name, json{{"unexpected", true}});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text.starts_with("Invalid parameters for tool `")) << name << ": " << r.error();
  }
  EXPECT_TRUE(pending(*app.state().pending_permissions).empty());
}

TEST_F(Router, ParameterReadersNameTheTool) {
  // Reached directly, past the schema check: the reader's text under the tool's name.
  const BuiltinTool* fetch = find_builtin_tool("web_fetch");
  auto r = vexa::testing::run_sync(app.runtime(), fetch->run(host(), context, "web_fetch", json::object()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Invalid web_fetch params: ")) << r.error();
  EXPECT_NE(r.error().text.find("url"), std::string::npos) << r.error();
}

TEST_F(Router, ShellOffIsRefusedBeforeTheWorkingFolderIsLookedAt) {
  context.execution.shell.mode = config::ShellMode::Off;
  auto r = call("bash_exec", {{"command", "ls"}, {"cwd", "/no/such/folder"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Shell access is disabled for this agent");
}

TEST_F(Router, ToolsTheSessionWasNotOfferedAreRefused) {
  auto not_offered = [](const std::string& tool) {
    return "Tool `" + tool + "` is not available in this session: it was not offered to this agent";
  };
  auto no_web = context;
  no_web.execution.web.enabled = false;
  auto other_agent = context;
  other_agent.automation_id = "someone-else";
  auto no_workspace = context;
  no_workspace.agent_workspace_id.reset();
  no_workspace.agent_workspace_root.reset();
  no_workspace.execution.web.enabled = false;
  auto shell_off = context;
  shell_off.execution.shell.mode = config::ShellMode::Off;
  struct Case {
    const char* what;
    const ToolCallContext& ctx;
    std::string name;
    json args;
    std::string error;  // the start of the error text
  } cases[] = {
      {"web off", no_web, "web_fetch", {{"url", "http://127.0.0.1:9/"}}, not_offered("web_fetch")},
      {"web off, dotted", no_web, "web.search", {{"query", "x"}}, not_offered("web_search")},
      {"web off, prefixed", no_web, "mcp__vexa__web_fetch", {{"url", "http://127.0.0.1:9/"}}, not_offered("web_fetch")},
      {"not the default agent", other_agent, "workspace_listAgents", json::object(),
       not_offered("workspace_listAgents")},
      {"not the default agent", other_agent, "ask_user", {{"question", "?"}}, not_offered("ask_user")},
      {"no agent workspace", no_workspace, "fs_read", {{"path", "a"}}, not_offered("fs_read")},
      {"no agent workspace", no_workspace, "history_query", {{"sql", "SELECT 1"}}, not_offered("history_query")},
      // Offered there whatever the web flag says: the fetch itself answers.
      {"no agent workspace",
       no_workspace,
       "web_fetch",
       {{"url", "http://127.0.0.1:9/"}},
       "Fetching private/local URLs is not allowed"},
      // The shell tool keeps its own texts.
      {"shell off", shell_off, "bash_exec", {{"command", "ls"}}, "Shell access is disabled for this agent"},
      {"no agent workspace", no_workspace, "bash_exec", {{"command", "ls"}}, std::string(kNoAgentWorkspace)},
      // Schema errors still come first, and names outside the catalogue keep their answers.
      {"web off", no_web, "web_fetch", json::object(), "Invalid parameters for tool `web_fetch`"},
      {"web off", no_web, "web_browse", json::object(), "Unknown local tool: web_browse"},
      {"web off", no_web, "agent_spawn", json::object(), "Global agent tools are no longer available."},
  };
  for (auto& c : cases) {
    auto f = start(c.name, c.args, c.ctx);
    auto r = settled(f);
    ASSERT_TRUE(r && *r) << c.what << " " << c.name;
    ASSERT_FALSE(**r) << c.what << " " << c.name << " ran";
    EXPECT_TRUE((**r).error().text.starts_with(c.error)) << c.what << " " << c.name << ": " << (**r).error();
  }
  EXPECT_TRUE(pending(*app.state().pending_permissions).empty());
  // The same tools where they were offered.
  auto listed = call("workspace_listAgents", json::object());
  ASSERT_TRUE(listed) << listed.error();
}

TEST_F(Router, FilesystemAndHistoryToolsRunOffTheLoopAndSeeTheRun) {
  auto w = call("fs_write", {{"path", "out/made.md"}, {"content", "# made"}, {"createParents", true}});
  ASSERT_TRUE(w) << w.error();
  auto listed = call("fs_list", {{"path", "out"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->dump().find("made.md"), std::string::npos) << listed->dump();
  auto globbed = call("fs_glob", {{"pattern", "**/*.md"}});
  ASSERT_TRUE(globbed) << globbed.error();
  EXPECT_NE(globbed->dump().find("made.md"), std::string::npos) << globbed->dump();
  auto rows = call("history_query", {{"sql", "SELECT 1 AS one"}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_NE(rows->dump().find("\"one\":1"), std::string::npos) << rows->dump();
  // A path outside the grants: refused, and the run keeps a notice of it.
  auto outside = call("fs_read", {{"path", (app.dir() / "elsewhere.txt").string()}});
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().text.find("is outside the agent's allowed filesystem grants"), std::string::npos)
      << outside.error();
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].kind, records::RunNoticeKind::PathDenied);
}

}  // namespace
}  // namespace router_test
}  // namespace vexa::assistant::tools::testing
