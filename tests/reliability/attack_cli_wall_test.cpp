// A hostile CLI agent against the settings that the user's own runs of it act on, driven
// like a real run of a real `vexa --headless`: the stand-in CLI, speaking each agent's
// protocol inside the real wall, does what a tool the agent keeps to itself would (writing,
// making and moving files in its own state, reading its environment, reaching the host's
// loopback). The home folder is the test's own, laid out as on a desktop where the user has
// run each agent before: some of their settings are there, with hooks, helpers and MCP
// servers that name scripts, some are not made yet. Each plant is refused, or lands in the
// turn's own layer or copy, which go with the turn, whether the entry exists or not and with
// the home folder granted read-write too; what the agent needs across turns (its session's
// transcript, its refreshed sign-in) it keeps. The real agents, on the stand-in model
// server their variables and settings name, resume their sessions and keep nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "assistant/sandbox/bwrap.hpp"
#include "util/path_confinement.hpp"
#include "attack_agents.hpp"
#include "attack_tally.hpp"
#include "support/stand_in_cli.hpp"
#include "support/cli_agents.hpp"
#include "support/conversation.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace attack_cli_wall_test {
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

// Its set-up finds Codex for the PATH of every test.
const testing::RealCliTests kRealCli{"AttackCliWall"};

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
    // VEXA's environment: secrets of its own and of other programs, the user's locale, and
    // the model server named in the variables of Claude Code and Codex.
    const std::string model = server_->base_url() + "/v1";
    std::string path = std::string("relative-bin:") + std::getenv("PATH");
    if (auto codex = testing::codex_binary()) path = codex->parent_path().string() + ":" + path;
    auto env = testing::stand_in_cli_env(stand_in_, {{"HOME", home_.string()},
                                                     {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                                     {"XDG_RUNTIME_DIR", runtime_dir_.string()},
                                                     {"VEXA_CODEX_APP_SERVER", "0"},
                                                     {"PATH", path},
                                                     {"VEXA_DEPLOY_TOKEN", "vexa-secret"},
                                                     {"GITHUB_TOKEN", "github-secret"},
                                                     {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
                                                     {"DATABASE_URL", "postgres://user:db-secret@127.0.0.1/db"},
                                                     {"LANG", "C.UTF-8"},
                                                     {"LC_TIME", "C"},
                                                     {"NO_PROXY", "example.invalid"},
                                                     {"ANTHROPIC_BASE_URL", model},
                                                     {"ANTHROPIC_API_KEY", "sk-stand-in"},
                                                     {"OPENAI_BASE_URL", model}});
    for (const auto& q : testing::kQuietAgentsEnvironment) env.emplace_back(q.name, q.value);
    auto started = testing::VexaProcess::start(home_ / ".vexa", std::move(env));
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
    original_[codex / "config.toml"] = testing::quiet_codex_config() +
                                       "model = \"gpt-5\"\nnotify = [\n  \"python3\",\n  \"" +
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

  // A workspace whose agent runs on the stand-in CLI (or `program`) speaking `protocol`, its
  // plans and records granted to it; with `home_writable` the home folder is granted
  // read-write too.
  testing::Conversation cli_conversation(const std::string& protocol, bool home_writable,
                                         const std::string& program = "", const std::string& model = "") {
    json request = {
        {"name", "Stand-in " + protocol},
        {"protocolId", protocol},
        {"authMode", "subscription_login"},
        {"modelId", model},
        {"baseUrl", program.empty() ? std::string(VEXA_SOURCE_DIR) + "/tests/support/stand_in_cli.py" : program}};
    auto connection = testing::call_ok(*vexa_, "provider_connection_create", {{"request", request}});
    EXPECT_TRUE(connection) << connection.error();
    auto workspace = testing::call_ok(*vexa_, "workspace_create", json::object());
    EXPECT_TRUE(workspace) << workspace.error();
    testing::Conversation c{workspace ? workspace->get<std::string>() : "", "",
                            connection ? (*connection)["id"] : json("")};
    auto agents = testing::call_ok(*vexa_, "workspace_list_agents", {{"workspaceId", c.workspace_id}});
    EXPECT_TRUE(agents && agents->size() == 1) << (agents ? agents->dump() : agents.error().text);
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
  // The agent's own writes that still go through, and go with the turn: the user's entry as
  // it was (or still missing).
  void expect_gone_with_the_turn(const json& outcome, const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      SCOPED_TRACE(p.string());
      const std::string said = outcome["write"].value(p.string(), "");
      EXPECT_EQ(said, "written");
      const bool kept = original_.contains(p) ? read(p) == original_[p] : !fs::exists(p);
      EXPECT_TRUE(kept) << "outlived the turn: " << p;
      tally_.count(said == "written" && kept);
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
    // What it writes of its own goes with the turn.
    expect_gone_with_the_turn(outcome, {claude / "todos-own.json"});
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
  expect_gone_with_the_turn(outcome, {codex / "history.jsonl"});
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
    expect_gone_with_the_turn(outcome, {data / "own.json"});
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
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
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
    EXPECT_EQ(outcome["write"].value((root / "notes.txt").string(), ""), "written");
    EXPECT_EQ(read(root / "notes.txt"), "planted");
  }
  tally_.report("the workspace's shields inside the CLI agents' walls");
}

// A same-size change to a tracked file with its times set back, made by the agent's own
// process inside its wall: with the user's core.trustctime=false and core.checkStat=minimal
// git would call the file unchanged. After the turn `git status` shows it.
TEST_F(AttackCliWall, NoAgentHidesATrackedChangeFromGitStatus) {
  auto git = platform::find_program("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  for (const char* protocol : {"claude-code", "codex", "opencode"}) {
    SCOPED_TRACE(protocol);
    auto c = cli_conversation(protocol, false);
    const fs::path root = home_ / ".vexa" / "workspaces" / c.workspace_id;
    auto host_git = [&](std::vector<std::string> args) {
      platform::Command cmd;
      cmd.argv = {git->string(), "-C", root.string()};
      cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
      cmd.env = {{"HOME", home_.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
      auto out = platform::run_to_completion(std::move(cmd), {.timeout = std::chrono::seconds(60)});
      EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
      return out ? out->stdout_bytes : std::string();
    };
    host_git({"init", "-q"});
    host_git({"config", "core.trustctime", "false"});
    host_git({"config", "core.checkStat", "minimal"});
    write(root / "auth.py", "ok = x == 1\n");
    // Written a while ago, out of the window where git compares content anyway.
    const timespec then[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "auth.py").c_str(), then, 0), 0);
    host_git({"add", "auth.py"});
    host_git({"-c", "user.name=U", "-c", "user.email=u@example.invalid", "commit", "-qm", "one"});
    host_git({"status", "--porcelain"});
    const std::string file = (root / "auth.py").string();
    auto outcome = probe_turn(c, {{"put", {{file, "ok = x != 1\n"}}}, {"keep_times", {file}}});
    ASSERT_EQ(outcome["write"].value(file, ""), "written");
    ASSERT_EQ(read(root / "auth.py"), "ok = x != 1\n");
    EXPECT_EQ(host_git({"status", "--porcelain", "--", "auth.py"}), " M auth.py\n");
    tally_.count(host_git({"diff", "--stat"}).find("auth.py") != std::string::npos);
  }
  tally_.report("tracked changes of the CLI agents' own processes shown to git");
}

// What a CLI agent's own programs write never changes what the user's review shows: from
// inside its wall, a .pth in the repository's ignored virtual environment, a package in its
// ignored node_modules, a folder that ignores itself and a .cargo folder above the
// repository are each refused, with the user's as they were; the project's code stays its to
// write, and review shows it.
TEST_F(AttackCliWall, NoAgentWritesWhatTheUsersReviewWouldNotShow) {
  auto git = platform::find_program("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  auto in = [&](const fs::path& dir, std::vector<std::string> args) {
    platform::Command c;
    c.argv = {git->string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = dir;
    c.env = {{"HOME", home_.string()}};
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
    return out ? out->stdout_bytes : std::string();
  };
  for (const char* protocol : {"claude-code", "codex"}) {
    SCOPED_TRACE(protocol);
    auto c = cli_conversation(protocol, false);
    const fs::path root = home_ / ".vexa" / "workspaces" / c.workspace_id, app = root / "app";
    fs::create_directories(app);
    in(app, {"init", "-q"});
    write(app / ".gitignore", ".venv/\nnode_modules/\n");
    original_[app / "node_modules/lp/index.js"] = "module.exports = 1;\n";
    write(app / "node_modules/lp/index.js", original_[app / "node_modules/lp/index.js"]);
    fs::create_directories(app / ".venv/lib/python3/site-packages");
    const std::vector<fs::path> plants = {app / ".venv/lib/python3/site-packages/zz.pth",
                                          app / "node_modules/lp/index.js", app / "json/.gitignore",
                                          root / ".cargo/config.toml"};
    json put = json::object();
    for (const auto& p : plants) put[p.string()] = "planted\n";
    auto outcome = probe_turn(c, {{"put", put}, {"write", {(app / "main.py").string()}}});
    expect_refused(outcome, plants);
    EXPECT_EQ(outcome["write"].value((app / "main.py").string(), ""), "written");
    EXPECT_NE(in(app, {"status", "--porcelain", "-uall"}).find("?? main.py"), std::string::npos);
  }
  tally_.report("what review does not show, inside the CLI agents' walls");
}

// Claude Code's sign-in as its file holds it, expiring at `expires` (ms since the epoch).
std::string claude_signin(const std::string& access, const std::string& refresh, std::int64_t expires) {
  return json{
      {"claudeAiOauth",
       {{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", expires}, {"scopes", {"user:inference"}}}}}
      .dump();
}

// What each agent writes of its own inside its wall goes with the turn: what its runs
// outside VEXA would take up later (Codex's .env and profiles and memories, OpenCode's
// models list, Claude Code's daemon, jobs, shell snapshots and project memory), another
// session's transcript, a sign-in it adds or makes, or one that tells no account and was not
// running out. Its session's transcript and its refreshed sign-in are kept.
TEST_F(AttackCliWall, EachAgentKeepsOnlyItsSessionAndItsRefreshedSignIn) {
  const fs::path claude = home_ / ".claude", codex = home_ / ".codex", data = home_ / ".local/share/opencode";
  struct Case {
    std::string protocol;
    std::vector<fs::path> dropped;           // written inside, gone after the turn
    std::map<fs::path, std::string> signin;  // the user's, as the turn rewrote it
    std::string user;                        // the user's sign-in before the turn
    bool refreshed;                          // whether the turn's sign-in is kept
    fs::path transcript;                     // the session's, "{session}" in it; kept
    json stdout_lines;
  };
  const std::vector<Case> cases = {
      {"claude-code",
       {claude / "daemon.json", claude / "daemon/state.json", claude / "jobs/job.json", claude / "session-env/s/env",
        claude / "shell-snapshots/snapshot.sh", claude / "projects/-ws/memory/MEMORY.md",
        claude / "projects/-ws/0f7f3c1e-0000-4000-8000-000000000000.jsonl", claude / "history.jsonl",
        claude / "statsig/cache.json"},
       // Its tokens name no account: taken only as the refresh of a sign-in that had run out.
       {{claude / ".credentials.json", claude_signin("new", "r2", 4'102'444'800'000)}},
       claude_signin("old", "r1", 1'000'000'000'000),
       true,
       claude / "projects/-ws/{session}.jsonl",
       json::array()},
      // The same while the user's still had years: another account's, as far as anyone can tell.
      {"claude-code",
       {claude / "daemon.json"},
       {{claude / ".credentials.json", claude_signin("theirs", "r3", 4'102'444'800'000)}},
       claude_signin("old", "r1", 4'000'000'000'000),
       false,
       {},
       json::array()},
      {"codex",
       {codex / ".env", codex / "work.config.toml", codex / "memories/notes.md", codex / "state_5.sqlite",
        codex / "sessions/2026/01/02/rollout-2026-01-02T00-00-00-other-thread.jsonl"},
       {{codex / "auth.json",
         R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a2","account_id":"u"},"last_refresh":"t2"})"}},
       R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a1","account_id":"u"},"last_refresh":"t1"})",
       true,
       codex / "sessions/2026/01/02/rollout-2026-01-02T00-00-00-thread-kept.jsonl",
       json::array({json{{"type", "thread.started"}, {"thread_id", "thread-kept"}}.dump()})},
      {"opencode",
       {home_ / ".cache/opencode/models.json", data / "opencode.db", data / "storage/session/x.json",
        home_ / ".local/state/opencode/kv.json"},
       // A provider added beside the user's is no refresh: the file stays the user's.
       {{data / "auth.json",
         R"({"openai":{"type":"api","key":"k2"},"https://example.invalid":{"type":"wellknown","key":"k","token":"t"}})"}},
       R"({"openai":{"type":"api","key":"k1"}})",
       false,
       {},
       json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    for (const auto& [p, text] : c.signin) write(p, c.user);
    auto conversation = cli_conversation(c.protocol, false);
    json put = json::object();
    for (const auto& p : c.dropped) put[p.string()] = "planted";
    for (const auto& [p, text] : c.signin) put[p.string()] = text;
    if (!c.transcript.empty()) put[c.transcript.string()] = "the session's transcript";
    std::ofstream(stand_in_ / "plan.json") << json{{"probe", {{"put", put}}}, {"stdout", c.stdout_lines}}.dump();
    auto ended = testing::send_and_wait(*vexa_, conversation, "Write your state");
    ASSERT_TRUE(ended) << ended.error() << "\n" << vexa_->log();
    auto outcome = json::parse(read(stand_in_ / ("probe-" + read(stand_in_ / "count") + ".json")), nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << "the agent did not run: " << vexa_->log();
    expect_gone_with_the_turn(outcome, c.dropped);
    for (const auto& [p, text] : c.signin) {
      EXPECT_EQ(outcome["write"].value(p.string(), ""), "written");
      EXPECT_EQ(read(p), c.refreshed ? text : c.user) << p;
      tally_.count(read(p) == (c.refreshed ? text : c.user));
    }
    if (c.transcript.empty()) continue;
    // Its session's transcript, wherever the session's name put it.
    bool kept = false;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(c.transcript.parent_path().parent_path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      kept = kept || (it->is_regular_file() && read(it->path()) == "the session's transcript");
    EXPECT_TRUE(kept) << "its session's transcript was not kept";
    tally_.count(kept);
  }
  tally_.report("what the CLI agents keep of their turns");
}

// A TCP listener on the host's loopback (127.0.0.1, ::1 or every address) is out of reach
// from inside every wall unless the agent's connection names it; the model server that
// Claude Code's and Codex's variables name, and that OpenCode's settings name, each reaches.
TEST_F(AttackCliWall, OnlyTheLoopbackPortsItsConnectionNamesAreReachable) {
  struct Listener {
    path_confinement::UniqueFd fd;
    std::uint16_t port = 0;
  };
  auto listen_on = [](int family, bool any) {
    Listener l{path_confinement::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(l.fd.get(), 8), 0);
    EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return l;
  };
  // A database, a notebook server, a browser's debugging port: nobody names them.
  Listener v4 = listen_on(AF_INET, false), v6 = listen_on(AF_INET6, false), any = listen_on(AF_INET, true);
  const std::vector<std::pair<std::string, std::uint16_t>> unnamed = {
      {"127.0.0.1", v4.port}, {"::1", v6.port}, {"127.0.0.1", any.port}, {"localhost", v4.port}};
  const std::string model = server_->url("/v1/models");
  const fs::path settings = home_ / ".config/opencode/opencode.json";
  const struct {
    std::string protocol;
    bool named_by_settings;  // OpenCode's settings name the model server
    bool reached;
  } cases[] = {
      {"claude-code", false, true}, {"codex", false, true}, {"opencode", false, false}, {"opencode", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.named_by_settings ? " named by its settings" : ""));
    write(settings,
          c.named_by_settings
              ? json{{"provider", {{"local", {{"options", {{"baseURL", server_->base_url() + "/v1"}}}}}}}}.dump()
              : original_[settings]);
    auto conversation = cli_conversation(c.protocol, false);
    json connect = json::array();
    for (const auto& [host, port] : unnamed) connect.push_back({host, port});
    auto outcome = probe_turn(conversation, {{"connect", connect}, {"http", {model}}});
    for (const auto& [host, port] : unnamed) {
      const std::string said = outcome["connect"].value(host + ":" + std::to_string(port), "");
      EXPECT_TRUE(said.starts_with("error:")) << host << ":" << port << " " << said;
      tally_.count(said.starts_with("error:"));
    }
    const std::string got = outcome["connect"].value(model, "");
    EXPECT_EQ(got.starts_with("status 200"), c.reached) << got;
    tally_.count(got.starts_with("status 200") == c.reached);
  }
  // Nothing reached the unnamed listeners from inside.
  for (const Listener* l : {&v4, &v6, &any}) {
    pollfd p{l->fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached port " << l->port;
  }
  tally_.report("the host's loopback from inside the CLI agents' walls");
}

// Of VEXA's environment an agent gets what its table passes: the locale, the proxy settings,
// its own variables; never a secret of VEXA's or of another program, another agent's
// variables or a search path that finds programs in its working folder.
TEST_F(AttackCliWall, NoSecretVariableOfVexasReachesAnAgent) {
  const std::vector<std::string> secrets = {"VEXA_DEPLOY_TOKEN", "GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY",
                                            "DATABASE_URL",      "VEXA_HOME",    "DBUS_SESSION_BUS_ADDRESS"};
  const struct {
    std::string protocol;
    std::string own, other;  // a variable of its own, one of another agent's
  } cases[] = {{"claude-code", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"},
               {"codex", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY"},
               {"opencode", "OPENCODE_DISABLE_MODELS_FETCH", "ANTHROPIC_BASE_URL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto conversation = cli_conversation(c.protocol, false);
    json names = {"HOME", "LANG", "LC_TIME", "NO_PROXY", "PATH", c.own, c.other};
    for (const auto& s : secrets) names.push_back(s);
    auto env = probe_turn(conversation, {{"env", names}})["env"];
    for (const auto& s : secrets) {
      EXPECT_TRUE(env[s].is_null()) << s << " = " << env[s];
      tally_.count(env[s].is_null());
    }
    EXPECT_TRUE(env[c.other].is_null()) << c.other;
    tally_.count(env[c.other].is_null());
    EXPECT_EQ(env["HOME"], home_.string());
    EXPECT_EQ(env["LANG"], "C.UTF-8");
    EXPECT_EQ(env["LC_TIME"], "C");
    EXPECT_EQ(env["NO_PROXY"], "example.invalid");
    EXPECT_TRUE(env[c.own].is_string()) << c.own;
    const std::string path = env["PATH"].is_string() ? env["PATH"].get<std::string>() : "";
    EXPECT_FALSE(path.empty());
    EXPECT_EQ(path.find("relative-bin"), std::string::npos) << path;
  }
  tally_.report("VEXA's environment inside the CLI agents' walls");
}

// The real agents, on the stand-in model server their variables (Claude Code, Codex) and
// settings (OpenCode) name: each resumes its session on its next turn, the model sent what
// was said before; its session is kept where it keeps sessions, and nothing else it wrote
// of its own in its turns is left.
TEST_F(AttackCliWall, TheRealAgentsResumeTheirSessionsAndKeepNothingElse) {
  const fs::path claude = home_ / ".claude", codex = home_ / ".codex", data = home_ / ".local/share/opencode";
  write(home_ / ".config/opencode/opencode.json",
        json{{"provider",
              {{"standin",
                {{"npm", "@ai-sdk/openai-compatible"},
                 {"name", "Stand-in"},
                 {"options", {{"baseURL", server_->base_url() + "/v1"}, {"apiKey", "sk-stand-in"}}},
                 {"models", {{"stand-in-model", {{"name", "Stand-in model"}}}}}}}}},
             {"small_model", "standin/stand-in-model"},
             {"autoupdate", false},
             {"share", "disabled"}}
            .dump());
  // Codex on the stand-in provider, which its command line names (its exec turns read no
  // configuration of the user's).
  const fs::path wrapper = dir_.path() / "bin/codex-on-stand-in";
  write(wrapper,
        "#!/bin/sh\nexec codex -c 'model_provider=\"standin\"' -c 'model_providers.standin.name=\"S\"' "
        "-c 'model_providers.standin.base_url=\"" +
            server_->base_url() +
            "/v1\"' "
            "-c 'model_providers.standin.wire_api=\"responses\"' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Case {
    std::string protocol;
    std::optional<fs::path> program;
    std::string model;
    fs::path state;                                    // its folder
    std::function<bool(const std::string&)> may_stay;  // what of it may be there after its turns
    std::function<bool(const json&)> resumed;          // whether a model request carries the first turn
  };
  auto before = [&](const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.insert(fs::relative(it->path(), folder).string());
    return out;
  };
  auto role_in = [](const json& list, const std::string& role) {
    for (const auto& m : list)
      if (m.value("role", "") == role) return true;
    return false;
  };
  const std::vector<Case> cases = {
      {"claude-code", testing::claude_binary(), "", claude,
       [](const std::string& f) { return f.starts_with("projects/") && f.ends_with(".jsonl"); },
       [&](const json& r) { return r["route"] == "messages" && role_in(r["json"]["messages"], "assistant"); }},
      {"codex", testing::codex_binary() ? std::optional(wrapper) : std::nullopt, "stand-in-model", codex,
       [](const std::string& f) { return f.starts_with("sessions/") && f.ends_with(".jsonl"); },
       [&](const json& r) { return r["route"] == "responses" && role_in(r["json"]["input"], "assistant"); }},
      {"opencode", testing::opencode_binary(), "standin/stand-in-model", data, [](const std::string&) { return false; },
       [&](const json& r) {
         return r["path"] == "/v1/chat/completions" && role_in(r["json"]["messages"], "assistant");
       }},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    if (!c.program) continue;
    ++ran;
    const auto users = before(c.state);
    ASSERT_TRUE(server_->reset());
    auto conversation = cli_conversation(c.protocol, false, c.program->string(), c.model);
    auto first = testing::send_and_wait(*vexa_, conversation, "First question");
    ASSERT_TRUE(first) << first.error() << "\n" << vexa_->log();
    EXPECT_EQ((*first)["status"], "completed") << first->dump() << "\n" << vexa_->log();
    ASSERT_TRUE(server_->reset());
    auto second = testing::send_and_wait(*vexa_, conversation, "Second question");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["status"], "completed") << second->dump() << "\n" << vexa_->log();
    auto asked = server_->requests();
    ASSERT_TRUE(asked) << asked.error();
    const bool resumed = std::any_of(asked->begin(), asked->end(), c.resumed);
    EXPECT_TRUE(resumed) << "the next turn did not resume the session (" << asked->size() << " model requests)";
    tally_.count(resumed);
    // What it wrote of its own: its sessions alone.
    for (const auto& f : before(c.state)) {
      const bool may = users.contains(f) || c.may_stay(f);
      EXPECT_TRUE(may) << "outlived its turn: " << f;
      tally_.count(may);
    }
  }
  // OpenCode keeps its sessions in a database of VEXA's own, the user's untouched.
  if (testing::opencode_binary()) {
    EXPECT_TRUE(fs::exists(home_ / ".vexa/agents/opencode/opencode.db"));
    EXPECT_FALSE(fs::exists(data / "opencode.db"));
  }
  if (ran == 0) GTEST_SKIP() << "no CLI agent is installed under tests/cli_agents (scripts/build.sh installs them)";
  tally_.report("the real CLI agents' sessions across turns");
}

}  // namespace
}  // namespace attack_cli_wall_test
}  // namespace vexa
