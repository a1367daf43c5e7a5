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
