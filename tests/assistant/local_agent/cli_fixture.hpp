#pragma once
// A session on a CLI connection whose program is the scripted stand-in CLI
// (tests/support/stand_in_cli.py): each test writes the plans of its calls and reads back
// what each call was given.
#include <fstream>

#include <signal.h>

#include "assistant/engine/engine_fixture.hpp"
#include "assistant/engine/run/lifecycle.hpp"
#include "assistant/local_agent/dispatch.hpp"
#include "assistant/local_agent/mcp_binding.hpp"
#include "assistant/tools/router.hpp"
#include "support/cli_agents.hpp"
#include "support/sandbox_pids.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::testing {

using vexa::testing::claude_binary;
using vexa::testing::codex_binary;
using vexa::testing::opencode_binary;

class CliTurnTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    model_base_url_ = app_.state().config->find_provider_connection("conn")->base_url.value_or("");
    local_agent::set_mcp_binder(
        [](AppServices&, local_agent::McpBindInput) -> rt::Task<Result<local_agent::McpTurnBinding>> {
          co_return local_agent::McpTurnBinding{{"http://127.0.0.1:9/mcp", new_uuid()}, std::make_shared<int>(0)};
        });
    use_cli("claude-code");
    // A session of the workspace's agent, as the app makes them: its agent, inside its wall,
    // reaches the workspace and the stand-in's own folder.
    session_.context.agent_workspace_id = "ws-1";
    session_.context.execution.filesystem.extra_paths.push_back(
        {cli_.path().string(), config::FilesystemPathAccess::ReadWrite, std::nullopt});
    ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session_)));
  }
  void TearDown() override { local_agent::set_mcp_binder({}); }

  // The connection "conn" on the stand-in CLI, speaking `protocol`.
  void use_cli(const std::string& protocol) {
    providers::ProviderConnection c;
    c.id = "conn";
    c.name = "Stand-in CLI";
    c.protocol_id = protocol;
    c.provider_id = protocol;
    c.auth_mode = config::AuthMode::SubscriptionLogin;
    c.base_url = std::string(VEXA_SOURCE_DIR) + "/tests/support/stand_in_cli.py";
    c.secret_ref = "provider-connection::conn";
    c.model_id = "";
    c.enabled = true;
    (void)app_.state().config->remove_provider_connection("conn");
    ASSERT_TRUE(app_.state().config->add_provider_connection(c));
    router_->connection_id = "conn";
  }

  // A run whose agent reaches the application's own local MCP endpoint and built-in tools,
  // in a session of an agent of the workspace (so the file tools are offered).
  RunOutcome run_with_builtin_tools(std::string run_id) {
    local_agent::set_mcp_binder({});
    auto session = stored_session();
    session.context.agent_workspace_id = "ws-1";
    EXPECT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session)));
    RunContext ctx{app_.state(), *db_, tools::builtin_tool_router()};
    return run_sync(app_.runtime(), execute_assistant_run(ctx, request(std::move(run_id))));
  }

  void plan(int call, const nlohmann::json& p) {
    write(cli_.path() / ("plan-" + std::to_string(call) + ".json"), p.dump());
  }
  void plan(const nlohmann::json& p) { write(cli_.path() / "plan.json", p.dump()); }
  // The plan of a summarizer's call.
  void summary_plan(const nlohmann::json& p) { write(summary_.path() / "plan.json", p.dump()); }
  // What call `n` was given: argv, env, cwd (and the MCP configuration it was pointed at).
  nlohmann::json call(int n) {
    std::ifstream in(cli_.path() / ("call-" + std::to_string(n) + ".json"));
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }
  int calls() {
    std::ifstream in(cli_.path() / "count");
    int n = 0;
    in >> n;
    return n;
  }
  std::string read_file(const std::string& name) {
    std::ifstream in(cli_.path() / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool wait_for_file(const std::string& name, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(cli_.path() / name)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The host's id of a process of the agent's sandbox that knows itself as `inner` there.
  static std::optional<pid_t> host_pid(pid_t inner) { return vexa::testing::host_pid_in_sandbox(inner, ::getpid()); }
  // Whether no process below this one knows itself as `inner` in its sandbox (any more).
  static bool sandboxed_process_gone(pid_t inner, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!host_pid(inner)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static bool process_gone(pid_t pid, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!stat || !std::getline(stat, line)) return true;
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // One stream-json line of a Claude Code answer.
  static nlohmann::json delta(const std::string& text) {
    return {{"type", "stream_event"},
            {"event",
             {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
  }
  static nlohmann::json result_line(nlohmann::json usage = {{"input_tokens", 10}, {"output_tokens", 5}}) {
    return {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "done"}, {"usage", usage}};
  }
  static std::vector<std::string> lines(std::initializer_list<nlohmann::json> events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
  }

  // The user types `text` while the session's run works: it waits in the queue. Gives
  // the message's id.
  std::string type_while_busy(const std::string& text) {
    records::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = session_.id;
    m.role = records::MessageRole::User;
    m.content = {records::TextPart{text}};
    m.created_at = now_ms();
    repository::NewRun unused;
    unused.session_id = session_.id;
    auto stored = run_sync(app_.runtime(), repository::store_user_message(*db_, m, "conn", unused));
    EXPECT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored && !stored->new_run) << "the session should be busy";
    return m.id;
  }

  records::AssistantSession stored_session() {
    auto s = run_sync(app_.runtime(), repository::load_assistant_session(*db_, session_.id));
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : records::AssistantSession{};
  }
  std::string last_error(const std::string& run_id) { return stored_run(run_id).error.value_or(""); }

  std::string model_base_url_;  // the stand-in model server, ".../v1"
  // The agents' own state goes to a home of the test's.
  vexa::testing::TempDir cli_home_;
  vexa::testing::ScopedEnv cli_home_env_{"HOME", cli_home_.path().string()};
  // The stand-in keeps its plans and records in a folder the session grants its agent. A
  // summarizer, shown no grant, finds its plans in Claude Code's own folder (`summary_`),
  // where what it writes goes with it: it tells what it found in its output ("{record}").
  struct StandInDir {
    std::filesystem::path dir;
    explicit StandInDir(std::filesystem::path p) : dir(std::move(p)) { std::filesystem::create_directories(dir); }
    const std::filesystem::path& path() const { return dir; }
  } cli_{cli_home_.path() / "stand-in"}, summary_{cli_home_.path() / ".claude" / "stand-in"};
  // Each agent's wall passes only its own variables.
  vexa::testing::ScopedEnv cli_env_{"STAND_IN_CLI_DIR", cli_.path().string()};
  vexa::testing::ScopedEnv claude_cli_env_{"CLAUDE_STAND_IN_CLI_DIR", cli_.path().string()};
  vexa::testing::ScopedEnv codex_cli_env_{"CODEX_STAND_IN_CLI_DIR", cli_.path().string()};
  vexa::testing::ScopedEnv opencode_cli_env_{"OPENCODE_STAND_IN_CLI_DIR", cli_.path().string()};
  vexa::testing::ScopedEnv summary_env_{"CLAUDE_STAND_IN_CLI_SHOWN_DIR", summary_.path().string()};

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
  }
};

}  // namespace vexa::assistant::testing
