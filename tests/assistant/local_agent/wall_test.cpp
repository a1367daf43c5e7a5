// The folders a CLI agent's program is shown from inside its wall, and the variables and
// search path it gets of VEXA's environment.
#include <gtest/gtest.h>

#include <fstream>

#include "assistant/sandbox/cli_wall.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::sandbox {
namespace wall_test {
namespace {

namespace fs = std::filesystem;

TEST(CliProgramFolders, ThePackageTreeAndTheSearchPathButNothingThatHoldsTheHomeOrAHiddenFolder) {
  vexa::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home", tree = root / "lib/node_modules";
  for (const auto& p : {tree / "@openai/codex/bin", tree / "@openai/codex-linux-x64/vendor/bin", root / "opt/agent",
                        home / ".local/bin", home / ".vexa/bin", root / "tools/bin"})
    fs::create_directories(p);
  fs::create_symlink(root / "tools", root / "tools-link");
  const fs::path codex = tree / "@openai/codex-linux-x64/vendor/bin/codex";
  std::ofstream(codex) << "binary";
  const std::vector<fs::path> hidden = {home / ".vexa"};
  struct Case {
    fs::path program;
    std::string path;
    std::vector<fs::path> shown;
  };
  const std::vector<Case> cases = {
      // A package's binary: the whole node_modules tree, its siblings with it.
      {codex, "", {tree}},
      // Another program: its own folder, and each folder of the search path where it really is.
      {root / "opt/agent/claude",
       (home / ".local/bin").string() + ":" + (root / "tools-link/bin").string(),
       {root / "opt/agent", home / ".local/bin", root / "tools/bin"}},
      // Not the home folder or what holds it, not a folder holding a hidden one, no relative
      // entry, and a folder inside another one already shown is not shown twice.
      {root / "opt/agent/claude",
       home.string() + ":" + root.string() + ":/:bin:" + (home / ".vexa/bin").string() + ":" + (root / "opt").string(),
       {root / "opt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cli_program_folders(c.program, c.path, home, hidden), c.shown);
  }
}

// A program in a part of the home its search for hidden entries did not reach (shown empty):
// its folders are shown all the same, the home's rule applied to them by a search of their
// own; none that the rule hides.
TEST(CliProgramFolders, PastTheHomesSearchAProgramIsShownWithItsHiddenEntriesHidden) {
  vexa::testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  const fs::path unsearched = home / "a/b", tree = unsearched / "c/node_modules", shallow = home / "a/shallow";
  for (const auto& p : {tree / "pkg/bin", tree / ".cache/keys", home / "Secrets", unsearched / ".hidden/tool/bin",
                        shallow / "node_modules/deep/bin", shallow / "node_modules/deep/.git", home / ".ssh"})
    fs::create_directories(p);
  std::ofstream(tree / "pkg/bin/agent") << "binary";
  std::ofstream(tree / "pkg/.env") << "KEY=1";
  fs::create_directory_symlink(home / "Secrets", tree / ".aws");
  std::ofstream(unsearched / ".hidden/tool/bin/agent") << "binary";
  std::ofstream(shallow / "node_modules/deep/bin/agent") << "binary";
  auto spec_of = [&](std::vector<fs::path> past) {
    tools::SandboxSpec spec;
    spec.hidden_dirs = {home / ".ssh"};
    spec.hidden_dirs.insert(spec.hidden_dirs.end(), past.begin(), past.end());
    spec.unsearched = std::move(past);
    return spec;
  };
  auto contains = [](const std::vector<fs::path>& v, const fs::path& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };

  // Lying in a folder past the search: its package tree, read-only; its hidden entries and
  // where its hidden link leads hidden; the unsearched folder above it still hidden.
  auto spec = spec_of({unsearched});
  show_cli_program(spec, tree / "pkg/bin/agent", "", home);
  ASSERT_EQ(spec.extra_roots.size(), 1u);
  EXPECT_EQ(spec.extra_roots[0].path, tree);
  EXPECT_EQ(spec.extra_roots[0].access, config::FilesystemPathAccess::ReadOnly);
  for (const auto& h : {tree / ".cache", home / "Secrets", unsearched, home / ".ssh"})
    EXPECT_TRUE(contains(spec.hidden_dirs, h)) << h;
  EXPECT_TRUE(contains(spec.hidden_files, tree / "pkg/.env"));

  // Holding one: the folder past the search is shown through it, its own hidden entries hidden.
  spec = spec_of({shallow / "node_modules/deep"});
  show_cli_program(spec, shallow / "node_modules/deep/bin/agent", "", home);
  ASSERT_EQ(spec.extra_roots.size(), 1u);
  EXPECT_EQ(spec.extra_roots[0].path, shallow / "node_modules");
  EXPECT_FALSE(contains(spec.hidden_dirs, shallow / "node_modules/deep"));
  EXPECT_TRUE(contains(spec.hidden_dirs, shallow / "node_modules/deep/.git"));

  // In a hidden entry nobody found there, or beside a hidden folder: not shown.
  for (const fs::path& program : {unsearched / ".hidden/tool/bin/agent", home / ".ssh/agent"}) {
    spec = spec_of({unsearched});
    show_cli_program(spec, program, "", home);
    EXPECT_TRUE(spec.extra_roots.empty()) << program;
  }
}

TEST(CliWallEnvironment, AnAgentGetsItsOwnVariablesAndTheUsersLocaleAndNothingElseOfVexas) {
  using config::CliAgent;
  const std::vector<std::string> named = {"OLLAMA_KEY", "OPENROUTER_"};
  auto set = [](std::string_view name) { return name == "CLAUDE_CODE_USE_BEDROCK"; };
  const struct {
    std::string name;
    CliAgent agent;
    bool passes;
  } cases[] = {
      {"HOME", CliAgent::Codex, true},
      {"LANG", CliAgent::OpenCode, true},
      {"LC_MESSAGES", CliAgent::ClaudeCode, true},
      {"https_proxy", CliAgent::Codex, true},
      {"NO_PROXY", CliAgent::Codex, true},
      {"XDG_DATA_HOME", CliAgent::OpenCode, true},
      {"ANTHROPIC_API_KEY", CliAgent::ClaudeCode, true},
      {"CLAUDE_CONFIG_DIR", CliAgent::ClaudeCode, true},
      {"DISABLE_TELEMETRY", CliAgent::ClaudeCode, true},
      // Bedrock's credentials only while Claude Code is told to use it.
      {"AWS_SECRET_ACCESS_KEY", CliAgent::ClaudeCode, true},
      {"AWS_SECRET_ACCESS_KEY", CliAgent::Codex, false},
      {"GOOGLE_APPLICATION_CREDENTIALS", CliAgent::ClaudeCode, false},
      {"OPENAI_API_KEY", CliAgent::Codex, true},
      {"OPENAI_API_KEY", CliAgent::ClaudeCode, false},
      {"ANTHROPIC_API_KEY", CliAgent::Codex, false},
      {"CODEX_HOME", CliAgent::Codex, true},
      {"OPENCODE_CONFIG", CliAgent::OpenCode, true},
      {"OPENCODE_CONFIG", CliAgent::Codex, false},
      // What its settings and connection name.
      {"OLLAMA_KEY", CliAgent::Codex, true},
      {"OPENROUTER_API_KEY", CliAgent::OpenCode, true},
      {"OLLAMA_KEY_2", CliAgent::Codex, false},
      // Secrets and the rest of VEXA's environment.
      {"GITHUB_TOKEN", CliAgent::ClaudeCode, false},
      {"VEXA_HOME", CliAgent::OpenCode, false},
      {"DBUS_SESSION_BUS_ADDRESS", CliAgent::ClaudeCode, false},
      {"SSH_AUTH_SOCK", CliAgent::Codex, false},
      {"PATH", CliAgent::Codex, false},
      {"LD_PRELOAD", CliAgent::ClaudeCode, false},
      {"HOMEDRIVE", CliAgent::Codex, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes_to_agent(c.name, c.agent, named, set), c.passes);
  }
}

TEST(CliWallEnvironment, ItsSearchPathHoldsOnlyAbsoluteFolders) {
  EXPECT_EQ(cli_wall_path("/usr/bin:.:bin::/home/me/.local/bin:"), "/usr/bin:/home/me/.local/bin");
  EXPECT_EQ(cli_wall_path(""), std::string(tools::kDefaultSandboxPath));
  EXPECT_EQ(cli_wall_path(".:relative"), std::string(tools::kDefaultSandboxPath));
}

}  // namespace
}  // namespace wall_test
}  // namespace vexa::assistant::sandbox
