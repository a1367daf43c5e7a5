// What a CLI agent's wall makes of the agent's own state: which paths its settings name for
// programs to run, the entries that hold one in place, and the mounts of a state laid out
// as a user's would be.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "assistant/sandbox/agent_state.hpp"
#include "util/path_guard.hpp"
#include "test_support.hpp"

namespace vexa::assistant::sandbox {
namespace {

using namespace shell_test;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CliAgentStateSettings, ThePathsASettingsFileNamesForProgramsToRun) {
  TempDir dir;
  const std::map<std::string, fs::path> vars = {{"HOME", "/h"}, {"CODEX_HOME", "/c"}};
  struct Case {
    std::string file, text;
    std::vector<fs::path> named;
  };
  const std::vector<Case> cases = {
      // Claude Code's hooks and status line; what its permissions name runs nothing.
      {"settings.json",
       R"J({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"bash ~/.claude/x.sh --out=$HOME/.claude/y.log; ${CODEX_HOME}/z | scripts/rel.sh"}]}]},
           "statusLine":{"type":"command","command":"~/s.py"},"apiKeyHelper":"/h/key.sh",
           "permissions":{"allow":["Read(~/.claude/projects)"]},"env":{"PATH":"/h/bin"}})J",
       {"/c/z", "/h/.claude/x.sh", "/h/.claude/y.log", "/h/key.sh", "/h/s.py"}},
      // Its global file's MCP servers, at the top and for a project.
      {".claude.json",
       R"({"mcpServers":{"a":{"command":"node","args":["/h/.claude/mcp/a.js"]}},
           "projects":{"/w":{"mcpServers":{"b":{"command":"~/b.sh"}},"history":[{"display":"/h/.claude/typed"}]}}})",
       {"/h/.claude/mcp/a.js", "/h/b.sh"}},
      // OpenCode's settings: comments and trailing commas, file:// plugins, MCP commands.
      {"opencode.jsonc",
       "{\n  // the user's\n  \"plugin\": [\"file:///h/p.js\", \"npm-plugin\",],\n  /* local */ \"mcp\": {\"x\": "
       "{\"type\": \"local\", \"command\": [\"/h/m.sh\", \"--x\"]}},\n}\n",
       {"/h/m.sh", "/h/p.js"}},
      // Codex's notify, across lines, and its MCP servers; other keys name nothing.
      {"config.toml",
       "model = \"/not/this\"\nnotify = [\n  \"python3\",\n  \"/c/notify.py\", # it\n]\n\n[mcp_servers.x]\n"
       "command = \"/h/r.sh\"\nargs = [\"--dir\", \"~/d\"]\n",
       {"/c/notify.py", "/h/d", "/h/r.sh"}},
      {"broken.json", "{\"command\": ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(dir.path / c.file, c.text);
    EXPECT_EQ(paths_named_by_settings(dir.path / c.file, vars), c.named);
  }
  EXPECT_TRUE(paths_named_by_settings(dir.path / "missing.json", vars).empty());
}

TEST(CliAgentStateSettings, TheEntriesThatHoldOneInPlace) {
  TempDir dir;
  const fs::path s = dir.path / "state";
  fs::create_directories(s / "a/b");
  write(s / "f", "x");
  struct Case {
    fs::path entry;
    std::vector<fs::path> chain;
  };
  const std::vector<Case> cases = {
      {s / "a/b/c/d", {s / "a", s / "a/b", s / "a/b/c"}},  // down to the first one missing
      {s / "m/n", {s / "m"}},
      {s / "f/g", {s / "f"}},  // past a file nothing is made
      {s / "a", {s / "a"}},
      {s, {}},  // the folder itself is not held
      {dir.path / "elsewhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.string());
    EXPECT_EQ(hold_chain(s, c.entry), c.chain);
  }
}

TEST(CliAgentStateSettings, ItsFoldersItsCopiesAndTheUsersSettingsAsMounted) {
  TempDir dir;
  const fs::path home = dir.path / "home", s = home / ".agent", turn = dir.path / "turn", user = home / ".config/agent";
  fs::create_directories(turn);
  ScopedEnv home_env("HOME", home.string());
  write(home / ".agent.json", R"({"mcpServers":{"a":{"command":"/bin/node","args":["~/.agent/mcp/a.js"]}}})");
  write(s / "settings.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"~/.agent/scripts/run.sh"}]}]}})");
  write(s / "scripts/run.sh", "#!/bin/sh\n");
  write(s / "mcp/a.js", "//\n");
  fs::create_directories(s / "skills");
  write(user / "agent.json", "{}");
  write(home / ".config/git/config", "[user]\n");
  write(user / "package.json", "{}");
  fs::create_directories(user / "node_modules");
  config::CliAgentState state;
  state.folders = {s, dir.path / "made"};
  state.files = {home / ".agent.json", home / ".missing.json"};
  state.read_only = {user};
  state.settings = {s / "settings.json", s / "hooks", s / "skills", user / "agent.json"};
  state.made_folders = {s / "repos"};
  state.settings_home_variable = "AGENT_CONFIG_HOME";
  fs::path root = dir.path / "ws";
  fs::create_directories(root);

  auto m = prepare_agent_state(state, turn, std::span(&root, 1));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->layered, (std::vector<fs::path>{s, dir.path / "made"}));
  EXPECT_TRUE(m->writable.empty());
  EXPECT_TRUE(fs::is_directory(dir.path / "made"));
  EXPECT_TRUE(fs::is_directory(s / "repos"));
  ASSERT_EQ(m->copies.size(), 1u);
  EXPECT_EQ(m->copies[0].second, home / ".agent.json");
  EXPECT_EQ(read_file(m->copies[0].first), read_file(home / ".agent.json"));
  EXPECT_TRUE(path_guard::path_lies_inside(m->copies[0].first, turn));
  using Set = std::set<fs::path>;
  EXPECT_EQ(Set(m->held.begin(), m->held.end()),
            (Set{home / ".agent.json", home / ".missing.json", s / "hooks", s / "mcp", s / "mcp/a.js", s / "scripts",
                 s / "scripts/run.sh", s / "settings.json", s / "skills"}));
  EXPECT_EQ(Set(m->read_only.begin(), m->read_only.end()),
            (Set{user, s / "mcp/a.js", s / "scripts/run.sh", s / "settings.json", s / "skills"}));
  // Its settings folder of VEXA's own: the user's entries but what it writes on every start.
  ASSERT_EQ(m->environment.size(), 1u);
  EXPECT_EQ(m->environment[0],
            (std::pair<std::string, std::string>{"AGENT_CONFIG_HOME", (turn / "settings-home").string()}));
  const fs::path mine = turn / "settings-home/agent";
  EXPECT_EQ(fs::read_symlink(mine / "agent.json"), user / "agent.json");
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine / "package.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine / "node_modules")));
  // The other programs' settings beside it are where they were.
  EXPECT_EQ(fs::read_symlink(turn / "settings-home/git"), home / ".config/git");
}

}  // namespace
}  // namespace vexa::assistant::sandbox
