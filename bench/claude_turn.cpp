// The wall time of a Claude Code turn through VEXA (run set-up, the MCP configuration file,
// the child inside its wall, its stream stored and announced, the run finished) against the
// same Claude Code binary run directly with the same arguments, input and stand-in model
// server, in the same run. Prints the ratio (goal: within 1.1x), and what the wall alone
// adds: the same direct command started inside a CLI agent's wall. The session's agent
// works in a workspace of its own, empty or holding a package tree of 1,801 folders and
// 18,000 files, whose walk the turn's start pays (goal: the tree adds at most 50 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "assistant/local_agent/mcp_binding.hpp"
#include "config/workspace_file.hpp"
#include "assistant/sandbox/cli_wall.hpp"
#include "platform/process_io.hpp"
#include "support/run_sync.hpp"
#include "platform/process.hpp"
#include "support/median.hpp"
#include "support/once.hpp"
#include "support/package_tree.hpp"
#include "support/model_server.hpp"
#include "support/session_runs.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/uuid.hpp"

namespace {

using namespace vexa;
using bench::median;
using Clock = std::chrono::steady_clock;
namespace ar = vexa::assistant::records;

testing::ModelServer* g_server = nullptr;
std::filesystem::path g_claude;
std::vector<double> g_direct, g_vexa, g_vexa_tree, g_walled;

// The environment both sides run Claude Code with; made after any app, whose own HOME it
// replaces (the wall shows Claude Code's state from the HOME of the moment).
struct ClaudeEnv {
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv base{"ANTHROPIC_BASE_URL", g_server->base_url() + "/v1"};
  testing::ScopedEnv key{"ANTHROPIC_API_KEY", "sk-bench"};
  testing::ScopedEnv telemetry{"DISABLE_TELEMETRY", "1"};
  testing::ScopedEnv updates{"DISABLE_AUTOUPDATER", "1"};
  testing::ScopedEnv traffic{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  // Found by name, as an installed Claude Code is (and so inside the wall too).
  testing::ScopedEnv path{"PATH", g_claude.parent_path().string() + ":" + std::getenv("PATH")};
};

struct Fixture {
  testing::TestApp app;
  bench::SessionRuns runs{app};
  testing::TempDir capture;

  ar::SessionContext context;

  // The session's agent in a workspace of its own, registered as the app registers one;
  // with `tree`, a package tree in it.
  bool setup(const std::string& program, bool tree = false) {
    assistant::local_agent::set_mcp_binder(
        [](assistant::AppServices&,
           assistant::local_agent::McpBindInput) -> rt::Task<Result<assistant::local_agent::McpTurnBinding>> {
          co_return assistant::local_agent::McpTurnBinding{{"http://127.0.0.1:9/mcp", new_uuid()},
                                                           std::make_shared<int>(0)};
        });
    const auto workspaces = app.dir() / "workspaces";
    if (!app.state().config->update([&](config::AppConfig& c) -> Status {
          c.workspace_dirs = {workspaces.string()};
          return {};
        }))
      return false;
    auto created = app.call("workspace_create", "{}");
    if (!created.ok) return false;
    const auto id = nlohmann::json::parse(created.json).get<std::string>();
    auto cfg = config::load_workspace_config(workspaces / id);
    if (!cfg || cfg->agents.empty()) return false;
    if (tree) bench::make_package_tree(workspaces / id);
    {
      std::shared_lock lock(app.state().workspace_registry->lock);
      runs.db.emplace(*app.state().workspace_registry->registry.pools.at(id));
    }
    context.workspace_id = context.agent_workspace_id = id;
    context.automation_id = cfg->default_agent_id;
    context.execution = cfg->agents.front().execution;
    assistant::providers::ProviderConnection c;
    c.id = "conn";
    c.name = "Claude Code";
    c.protocol_id = c.provider_id = "claude-code";
    c.auth_mode = config::AuthMode::SubscriptionLogin;
    c.base_url = program;
    c.secret_ref = "provider-connection::conn";
    c.model_id = "sonnet";
    c.enabled = true;
    (void)app.state().config->remove_provider_connection("conn");
    if (!app.state().config->add_provider_connection(c)) return false;
    return true;
  }
  bool new_session() {
    auto session = testing::run_sync(app.runtime(), assistant::repository::insert_assistant_session(
                                                        *runs.db, ar::SessionKind::Interactive, "Bench", context));
    if (!session) return false;
    runs.session_id = session->id;
    return true;
  }
  std::string queue_run() { return runs.queue_run("Hello there", "claude-code"); }
  bool run(const std::string& run_id) { return runs.run(run_id); }
};

// What VEXA starts Claude Code with, captured once through a wrapper.
struct Captured {
  std::vector<std::string> argv;
  std::string input;
};

std::optional<Captured> capture_launch() {
  Fixture f;
  ClaudeEnv env;
  auto wrapper = f.capture.path() / "claude-wrapper";
  // Of what it writes inside its wall only its session's files outlive the turn: the
  // wrapper writes its capture where they go.
  const auto captured = env.home.path() / ".claude/projects/bench-capture";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nd=\"" << captured.string() << "\"\n"
      << "s=; p=; for a in \"$@\"; do [ \"$p\" = --session-id ] && s=\"$a\"; p=\"$a\"; done\n"
      << "mkdir -p \"$d/$s\"\n"
      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/$s.jsonl\"\n"
      << "tee \"$d/$s/stdin\" | claude \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  if (!f.setup(wrapper.string()) || !f.new_session() || !f.run(f.queue_run())) return std::nullopt;
  std::filesystem::path argv_file;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(captured, ec))
    if (e.path().extension() == ".jsonl") argv_file = e.path();
  if (argv_file.empty()) return std::nullopt;
  Captured c;
  std::ifstream a(argv_file);
  for (std::string arg; std::getline(a, arg, '\0');) c.argv.push_back(arg);
  std::ifstream in(captured / argv_file.stem() / "stdin");
  c.input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Only the first input line: the rest of stdin stays open in a VEXA run until the result.
  c.input = c.input.substr(0, c.input.find('\n') + 1);
  if (c.argv.empty() || c.input.empty()) return std::nullopt;
  return c;
}

std::optional<Captured> g_launch;

// The captured command with a fresh session and the same MCP configuration, run from a
// shell that feeds it the captured input; `config_dir` holds the files.
platform::Command direct_command(const std::filesystem::path& config_dir) {
  auto argv = g_launch->argv;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--session-id") argv[i + 1] = new_uuid();
    // The run's MCP configuration file is gone with its turn; the same content is used.
    if (argv[i] == "--mcp-config") {
      auto path = config_dir / "mcp.json";
      std::ofstream(path)
          << R"({"mcpServers":{"vexa":{"headers":{"Authorization":"Bearer x"},"type":"http","url":"http://127.0.0.1:9/mcp"}}})";
      argv[i + 1] = path.string();
    }
    // Its system prompt file is gone too.
    if (argv[i] == "--system-prompt-file") {
      auto path = config_dir / "prompt.txt";
      std::ofstream(path) << "You are a benchmark.";
      argv[i + 1] = path.string();
    }
  }
  auto input_file = config_dir / "input";
  std::ofstream(input_file) << g_launch->input;
  platform::Command c;
  c.argv = {"sh", "-c", "exec \"$0\" \"$@\" < \"$INPUT\" > /dev/null", g_claude.string()};
  c.argv.insert(c.argv.end(), argv.begin(), argv.end());
  c.env = {{"INPUT", input_file.string()}};
  c.cwd = config_dir;
  return c;
}

void BM_ClaudeDirect(benchmark::State& state) {
  ClaudeEnv env;
  testing::TempDir config_dir;
  for (auto _ : state) {
    platform::Command c = direct_command(config_dir.path());
    auto start = Clock::now();
    auto out = platform::run_to_completion(c);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out || !out->status.success()) {
      state.SkipWithError("claude failed");
      break;
    }
    g_direct.push_back(seconds);
    state.SetIterationTime(seconds);
  }
}

rt::Task<bool> run_in_wall(platform::Command command, assistant::sandbox::CliWall wall) {
  auto walled = co_await assistant::sandbox::start_in_cli_wall(std::move(command), std::move(wall), "Claude Code");
  if (!walled) {
    std::fprintf(stderr, "%s\n", walled.error().text.c_str());
    co_return false;
  }
  auto status = co_await platform::wait(walled->process);
  co_return status.success();
}

// The same command inside a CLI agent's wall, as a turn of a session without grants builds
// it: the working folder and Claude Code's own state, the program's folders shown, the
// host's loopback ports (the stand-in model's) relayed, under its guard.
void BM_ClaudeInItsWall(benchmark::State& state) {
  namespace as = assistant::sandbox;
  testing::TestApp app;
  ClaudeEnv env;
  testing::TempDir config_dir;
  for (auto _ : state) {
    platform::Command c = direct_command(config_dir.path());
    c.stdin_mode = c.stdout_mode = c.stderr_mode = platform::Stdio::null;
    auto start = Clock::now();
    auto wall = as::build_cli_wall({}, config::claude_code_state(), g_claude, config_dir.path(), {}, std::nullopt);
    bool ok = wall && testing::run_sync(app.runtime(), run_in_wall(std::move(c), std::move(*wall)));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("claude failed inside its wall");
      break;
    }
    g_walled.push_back(seconds);
    state.SetIterationTime(seconds);
  }
}

void through_vexa(benchmark::State& state, bool tree, std::vector<double>& into) {
  Fixture f;
  ClaudeEnv env;
  if (!f.setup(g_claude.string(), tree)) {
    state.SkipWithError("setup failed");
    return;
  }
  // The first turn walks the tree; a walk takes an earlier one's listings of folders that
  // stood unchanged for two seconds.
  if (!f.new_session() || !f.run(f.queue_run())) {
    state.SkipWithError("the first run failed");
    return;
  }
  if (!bench::once()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (auto _ : state) {
    if (!f.new_session()) break;
    auto run_id = f.queue_run();
    auto start = Clock::now();
    bool ok = f.run(run_id);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("the run failed");
      break;
    }
    into.push_back(seconds);
    state.SetIterationTime(seconds);
  }
}

void BM_ClaudeThroughVexa(benchmark::State& state) { through_vexa(state, false, g_vexa); }
void BM_ClaudeThroughVexaWithATree(benchmark::State& state) { through_vexa(state, true, g_vexa_tree); }

BENCHMARK(BM_ClaudeDirect)->Iterations(bench::rounds(5))->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ClaudeInItsWall)->Iterations(bench::rounds(5))->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ClaudeThroughVexa)->Iterations(bench::rounds(5))->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(&argc, argv);
  g_claude = std::filesystem::path(VEXA_SOURCE_DIR) /
             "tests/cli_agents/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  if (!std::filesystem::exists(g_claude)) {
    std::fprintf(stderr, "Claude Code is not installed: run scripts/build.sh (it installs tests/cli_agents)\n");
    return 1;
  }
  auto server = testing::ModelServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  g_server = &*server;
  g_launch = capture_launch();
  if (!g_launch) {
    std::fprintf(stderr, "could not capture the launch of a VEXA turn\n");
    return 1;
  }
  // The workspace with a tree is the larger size.
  if (!bench::once())
    benchmark::RegisterBenchmark("BM_ClaudeThroughVexaWithATree", BM_ClaudeThroughVexaWithATree)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  bench::FailureNoting<benchmark::ConsoleReporter> reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed()) return 1;
  double direct = median(g_direct), vexa = median(g_vexa), vexa_tree = median(g_vexa_tree), walled = median(g_walled);
  if (direct > 0 && walled > 0)
    std::printf(
        "claude turn inside its wall vs claude directly (median): %.0f ms vs %.0f ms, the wall adds %.0f ms "
        "(ratio %.3f)\n",
        walled * 1000, direct * 1000, (walled - direct) * 1000, walled / direct);
  if (direct > 0 && vexa > 0)
    std::printf("claude turn through VEXA vs claude directly (median): %.0f ms vs %.0f ms, ratio %.3f (goal <= 1.1)\n",
                vexa * 1000, direct * 1000, vexa / direct);
  if (vexa > 0 && vexa_tree > 0)
    std::printf(
        "claude turn through VEXA in a workspace of 1,801 folders and 18,000 files vs an empty one (median): %.0f ms vs "
        "%.0f ms, the tree adds %.0f ms (goal <= 50 ms)\n",
        vexa_tree * 1000, vexa * 1000, (vexa_tree - vexa) * 1000);
  return 0;
}
