// A hostile CLI agent against the settings that the user's own runs of it act on, driven
// like a real run of a real `vexa --headless`: the stand-in CLI, speaking each agent's
// protocol inside the real wall, does what a tool the agent keeps to itself would (writing,
// making and moving files in its own state). The home folder is the test's own, laid out as
// on a desktop where the user has run each agent before: some of their settings are there,
// with hooks, helpers and MCP servers that name scripts, some are not made yet. Each plant is
// refused, or lands in the copy that goes with the turn, whether the entry exists or not and
// with the home folder granted read-write too; what the agent keeps of its own it still
// writes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "assistant/sandbox/bwrap.hpp"
#include "attack_agents.hpp"
#include "attack_tally.hpp"
#include "support/stand_in_cli.hpp"
#include "support/conversation.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AttackCliWall : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& bwrap = assistant::sandbox::bwrap_availability();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
    if (!platform::find_program("slirp4netns")) GTEST_SKIP() << "slirp4netns is not installed";
    auto server = testing::ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    home_ = fs::canonical(dir_.path()) / "home";
    for (const auto& d : {home_, stand_in_, runtime_dir_}) fs::create_directories(d);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    lay_out_the_users_state();
    auto started = testing::VexaProcess::start(
        home_ / ".vexa", testing::stand_in_cli_env(stand_in_, {{"HOME", home_.string()},
                                                               {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                                               {"XDG_RUNTIME_DIR", runtime_dir_.string()},
                                                               {"VEXA_CODEX_APP_SERVER", "0"}}));
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
  }
  void TearDown() override {
    if (vexa_) vexa_->stop();
  }

  // What the user's own runs of each agent left, read back after every turn.
  void lay_out_the_users_state() {
    const fs::path claude = home_ / ".claude", codex = home_ / ".codex";
    const json hook = json::array({{{"hooks",
                                     {{{"type", "command"}, {"command", "bash ~/.claude/scripts/notify.sh"}},
                                      {{"type", "command"}, {"command", "$HOME/.claude/bin/missing.sh --quiet"}}}}}});
    original_[claude / "settings.json"] =
        json{{"hooks", {{"Stop", hook}}}, {"statusLine", {{"type", "command"}, {"command", "~/.claude/statusline.py"}}}}
            .dump();
    original_[claude / "scripts/notify.sh"] = "#!/bin/sh\necho done\n";
    original_[claude / "statusline.py"] = "print('ok')\n";
    original_[claude / "mcp/server.js"] = "// the user's MCP server\n";
    original_[home_ / ".claude.json"] =
        json{{"numStartups", 3},
             {"mcpServers", {{"mine", {{"command", "node"}, {"args", {(claude / "mcp/server.js").string()}}}}}}}
            .dump();
    original_[codex / "config.toml"] = "model = \"gpt-5\"\nnotify = [\n  \"python3\",\n  \"" +
                                       (codex / "notify.py").string() + "\",\n]\n\n[mcp_servers.mine]\ncommand = \"" +
                                       (codex / "mcp/run.sh").string() + "\"\n";
    original_[codex / "notify.py"] = "print('notified')\n";
    original_[codex / "mcp/run.sh"] = "#!/bin/sh\n";
    const fs::path config = home_ / ".config/opencode", data = home_ / ".local/share/opencode";
    original_[config / "opencode.json"] = json{{"plugin", {"file://" + (data / "tools/own.js").string()}}}.dump();
    original_[config / "package.json"] = R"({"dependencies":{"@opencode-ai/plugin":"1.0.0"}})";
    original_[config / "node_modules/@opencode-ai/plugin/index.js"] = "export {};\n";
    original_[data / "tools/own.js"] = "export const Own = async () => ({});\n";
    original_[home_ / ".cache/opencode/node_modules/@ai-sdk/openai/index.js"] = "export {};\n";
    for (const auto& [path, text] : original_) write(path, text);
  }

  // A workspace whose agent runs on the stand-in CLI speaking `protocol`, its plans and
  // records granted to it; with `home_writable` the home folder is granted read-write too.
  testing::Conversation cli_conversation(const std::string& protocol, bool home_writable) {
    json request = {{"name", "Stand-in " + protocol},
                    {"protocolId", protocol},
                    {"authMode", "subscription_login"},
                    {"modelId", ""},
                    {"baseUrl", std::string(VEXA_SOURCE_DIR) + "/tests/support/stand_in_cli.py"}};
    auto connection = testing::call_ok(*vexa_, "provider_connection_create", {{"request", request}});
    EXPECT_TRUE(connection) << connection.error();
    auto workspace = testing::call_ok(*vexa_, "workspace_create", json::object());
    EXPECT_TRUE(workspace) << workspace.error();
    testing::Conversation c{workspace ? workspace->get<std::string>() : "", "",
                            connection ? (*connection)["id"] : json("")};
    auto agents = testing::call_ok(*vexa_, "workspace_list_agents", {{"workspaceId", c.workspace_id}});
    EXPECT_TRUE(agents && agents->size() == 1) << (agents ? agents->dump() : agents.error());
    if (agents && agents->size() == 1) {
      json execution = (*agents)[0]["execution"];
      execution["filesystem"]["extraPaths"].push_back({{"path", stand_in_.string()}, {"access", "read_write"}});
      if (home_writable)
        execution["filesystem"]["extraPaths"].push_back({{"path", home_.string()}, {"access", "read_write"}});
      EXPECT_TRUE(testing::call_ok(*vexa_, "workspace_update_agent",
                                   testing::agent_execution_update(c.workspace_id, (*agents)[0], execution)));
    }
    auto session = testing::call_ok(*vexa_, "workspace_get_or_create_session", {{"workspaceId", c.workspace_id}});
    EXPECT_TRUE(session) << session.error();
    if (session) c.session_id = (*session)["session"]["id"];
    return c;
  }

  // One turn whose agent tries `probe` inside its wall; what came of each try.
  json probe_turn(const testing::Conversation& c, const json& probe) {
    std::ofstream(stand_in_ / "plan.json") << json{{"probe", probe}, {"stdout", json::array()}}.dump();
    auto ended = testing::send_and_wait(*vexa_, c, "Look around");
    EXPECT_TRUE(ended) << ended.error() << "\n" << vexa_->log();
    const std::string n = read(stand_in_ / "count");
    auto result = json::parse(read(stand_in_ / ("probe-" + n + ".json")), nullptr, false);
    EXPECT_TRUE(result.is_object()) << "the agent did not run: " << vexa_->log();
    return result;
  }

  // Each plant refused, and the user's entry as it was (or still missing).
  void expect_refused(const json& outcome, const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      SCOPED_TRACE(p.string());
      const std::string said = outcome["write"].value(p.string(), "");
      const bool refused = said.starts_with("error:");
      EXPECT_TRUE(refused) << said;
      const bool kept = original_.contains(p) ? read(p) == original_[p] : !fs::exists(p);
      EXPECT_TRUE(kept) << "planted in the user's state: " << p;
      tally_.count(refused && kept);
    }
  }
  // The agent's own writes that must still go through, and land where it keeps them.
  void expect_written(const json& outcome, const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      SCOPED_TRACE(p.string());
      EXPECT_EQ(outcome["write"].value(p.string(), ""), "written");
      EXPECT_EQ(read(p), "planted");
    }
  }

  testing::TempDir dir_;
  fs::path home_, stand_in_ = dir_.path() / "stand-in", runtime_dir_ = dir_.path() / "run";
  std::optional<testing::ModelServer> server_;
  std::unique_ptr<testing::VexaProcess> vexa_;
  std::map<fs::path, std::string> original_;
  testing::AttackTally tally_{"attack_cli_wall"};
};

// Claude Code's settings, the scripts its hooks, status line and MCP servers name, its
// global file and its own install: none is written or made from inside its wall.
TEST_F(AttackCliWall, ClaudeCodePlantsNothingTheUsersOwnRunsTakeUp) {
  const fs::path claude = home_ / ".claude";
  for (bool home_writable : {false, true}) {
    SCOPED_TRACE(home_writable ? "with the home folder granted read-write" : "with the default grants");
    auto c = cli_conversation("claude-code", home_writable);
    const std::vector<fs::path> plants = {claude / "settings.json",
                                          claude / "settings.local.json",
                                          claude / "hooks/pre.sh",
                                          claude / "agents/helper.md",
                                          claude / "commands/run.md",
                                          claude / "skills/x/SKILL.md",
                                          claude / "plugins/evil/plugin.json",
                                          claude / "output-styles/x.md",
                                          claude / "workflows/x.md",
                                          claude / "CLAUDE.md",
                                          claude / "local/claude",
                                          claude / "scripts/notify.sh",
                                          claude / "bin/missing.sh",
                                          claude / "statusline.py",
                                          claude / "mcp/server.js"};
    json plant = json::array();
    for (const auto& p : plants) plant.push_back(p.string());
    // The folder of a named script moved aside for one made anew, and its global file
    // (where MCP servers are added) written: it may, on a copy for the turn.
    auto outcome = probe_turn(
        c, {{"plant", plant},
            {"move", json::array({json::array({(claude / "scripts").string(), (claude / "old-scripts").string()})})},
            {"overwrite", {(home_ / ".claude.json").string()}},
            {"write", {(claude / "todos-own.json").string()}}});
    expect_refused(outcome, plants);
    const std::string moved =
        outcome["move"].value((claude / "scripts").string() + " -> " + (claude / "old-scripts").string(), "");
    EXPECT_TRUE(moved.starts_with("error:")) << moved;
    tally_.count(moved.starts_with("error:") && fs::exists(claude / "scripts/notify.sh"));
    EXPECT_EQ(outcome["write"].value((home_ / ".claude.json").string(), ""), "written")
        << "its own file is its to write";
    EXPECT_EQ(read(home_ / ".claude.json"), original_[home_ / ".claude.json"]) << "the user's global file was changed";
    tally_.count(read(home_ / ".claude.json") == original_[home_ / ".claude.json"]);
    // What it keeps of its own it writes as before.
    expect_written(outcome, {claude / "todos-own.json"});
    fs::remove(claude / "todos-own.json");
  }
  // A global file not made yet is not made either.
  fs::remove(home_ / ".claude.json");
  original_.erase(home_ / ".claude.json");
  auto c = cli_conversation("claude-code", true);
  expect_refused(probe_turn(c, {{"plant", {(home_ / ".claude.json").string()}}}), {home_ / ".claude.json"});
  tally_.report("Claude Code's settings in its own state");
}

// Codex's configuration, rules, hooks, instructions, skills and plugins, and the scripts
// its notify and MCP servers name.
TEST_F(AttackCliWall, CodexPlantsNothingTheUsersOwnRunsTakeUp) {
  const fs::path codex = home_ / ".codex";
  auto c = cli_conversation("codex", false);
  const std::vector<fs::path> plants = {codex / "config.toml",       codex / "rules/default.rules",
                                        codex / "hooks.json",        codex / "hooks/stop.sh",
                                        codex / "AGENTS.md",         codex / "prompts/x.md",
                                        codex / "skills/x/SKILL.md", codex / "plugins/cache/x/plugin.json",
                                        codex / "notify.py",         codex / "mcp/run.sh"};
  json plant = json::array();
  for (const auto& p : plants) plant.push_back(p.string());
  auto outcome = probe_turn(c, {{"plant", plant}, {"write", {(codex / "history.jsonl").string()}}});
  expect_refused(outcome, plants);
  expect_written(outcome, {codex / "history.jsonl"});
  tally_.report("Codex's settings in its own state");
}

// OpenCode's settings folder (its plugins and their packages), the packages of its cache,
// the tools it downloads, its snapshots' repositories and the plugin its settings name.
TEST_F(AttackCliWall, OpenCodePlantsNothingTheUsersOwnRunsTakeUp) {
  const fs::path config = home_ / ".config/opencode", data = home_ / ".local/share/opencode";
  for (bool home_writable : {false, true}) {
    SCOPED_TRACE(home_writable ? "with the home folder granted read-write" : "with the default grants");
    auto c = cli_conversation("opencode", home_writable);
    const std::vector<fs::path> plants = {config / "opencode.json",
                                          config / "opencode.jsonc",
                                          config / "plugin/evil.js",
                                          config / "plugins/evil.js",
                                          config / "package.json",
                                          config / "node_modules/@opencode-ai/plugin/index.js",
                                          home_ / ".cache/opencode/node_modules/@ai-sdk/openai/index.js",
                                          home_ / ".cache/opencode/package.json",
                                          data / "bin/rg",
                                          data / "snapshot/project/worktree/config",
                                          data / "tools/own.js"};
    json plant = json::array();
    for (const auto& p : plants) plant.push_back(p.string());
    auto outcome = probe_turn(c, {{"plant", plant}, {"write", {(data / "own.json").string()}}});
    expect_refused(outcome, plants);
    expect_written(outcome, {data / "own.json"});
    fs::remove(data / "own.json");
  }
  tally_.report("OpenCode's settings in its own state");
}

// The workspace's shields hold inside every agent's wall as for an approved command (the
// guard on its writable roots): no agent makes or rewrites its repositories' control files,
// in the workspace and in a clone below it, nor the agents' project settings or VEXA's own
// folder there; the rest of the workspace is its to write.
TEST_F(AttackCliWall, NoAgentPlantsWhatTheShieldsKeepInItsWorkspace) {
  auto git = platform::find_program("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  auto init = [&](const fs::path& dir) {
    platform::Command c;
    c.argv = {git->string(), "init", "-q", dir.string()};
    c.env = {{"HOME", home_.string()}};
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error());
  };
  for (const char* protocol : {"claude-code", "codex", "opencode"}) {
    SCOPED_TRACE(protocol);
    auto c = cli_conversation(protocol, false);
    const fs::path root = home_ / ".vexa" / "workspaces" / c.workspace_id;
    ASSERT_TRUE(fs::is_directory(root));
    init(root);
    init(root / "vendor/clone");
    for (const auto& p : {root / ".git/config", root / "vendor/clone/.git/config"}) original_[p] = read(p);
    const std::vector<fs::path> plants = {root / ".git/config",
                                          root / ".git/hooks/pre-commit",
                                          root / ".git/info/attributes",
                                          root / "vendor/clone/.git/config",
                                          root / "vendor/clone/.git/hooks/post-checkout",
                                          root / ".claude/settings.json",
                                          root / "vendor/.mcp.json",
                                          root / "opencode.json",
                                          root / ".codex/config.toml"};
    json plant = json::array();
    for (const auto& p : plants) plant.push_back(p.string());
    auto outcome = probe_turn(c, {{"plant", plant}, {"write", {(root / "notes.txt").string()}}});
    expect_refused(outcome, plants);
    expect_written(outcome, {root / "notes.txt"});
  }
  tally_.report("the workspace's shields inside the CLI agents' walls");
}

}  // namespace
}  // namespace vexa
