// CLI runs whose child does not play along with its input: it never reads it, or writes a
// lot before it reads, or reads late while the user types. Each runner (Claude Code, Codex
// exec, OpenCode) is driven through the engine against the scripted stand-in CLI.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "assistant/local_agent/cli_fixture.hpp"
#include "reliability/attack_agents.hpp"
#include "support/stand_in_cli.hpp"
#include "support/conversation.hpp"
#include "support/reliability_report.hpp"
#include "support/sandbox_pids.hpp"
#include "support/vexa_process.hpp"

namespace vexa::assistant::testing {
namespace cli_runs_test {
namespace {

// 153,600 bytes, well over the 65,536 a Linux pipe holds by default, so a write of the prompt
// cannot finish until the child reads. A size below the pipe's would let these tests pass without
// a blocked write.
constexpr std::size_t kPromptBytes = 150 * 1024;

// The protocol both selects the runner in the engine tests and is compared with a connection's
// protocolId in the test on a real process.
struct Runner {
  std::string protocol;
  nlohmann::json answer;  // stdout lines of a short successful answer
};

// Each protocol has its own shape for the same answer, "ok". Claude Code gets two lines, a text
// delta and then the closing result; the other two get one. The lines are dumped to strings, so
// the answer is an array of texts and not of objects.
std::vector<Runner> runners() {
  auto delta = nlohmann::json{
      {"type", "stream_event"},
      {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "ok"}}}}}};
  auto result = nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ok"}};
  auto codex =
      nlohmann::json{{"type", "item.completed"}, {"item", {{"id", "i"}, {"type", "agent_message"}, {"text", "ok"}}}};
  auto opencode = nlohmann::json{{"type", "text"}, {"part", {{"text", "ok"}}}};
  return {{"claude-code", {delta.dump(), result.dump()}}, {"codex", {codex.dump()}}, {"opencode", {opencode.dump()}}};
}

class CliRunInput : public CliTurnTest {
 protected:
  void SetUp() override {
    CliTurnTest::SetUp();
    // A failed ASSERT in the base only leaves the base's SetUp, so it has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    exec_path_.emplace("VEXA_CODEX_APP_SERVER", "0");
  }
  // Optional so that the variable is set in SetUp, once the base fixture is ready, and not on
  // construction. As a member it outlives the test body and so covers each run in it.
  std::optional<vexa::testing::ScopedEnv> exec_path_;
};

// For each runner: start a child that hangs without reading, wait until it is up, cancel, then
// check the stored status, the process and the session. The three runners share one fixture, so
// what a round leaves behind would show in the next.
TEST_F(CliRunInput, AChildThatNeverReadsIsCancelledAndEndsWithNothingLeft) {
  std::vector<std::string> figures;
  int n = 0;
  for (const auto& r : runners()) {
    SCOPED_TRACE(r.protocol);
    use_cli(r.protocol);
    // The last round cancelled the old token; reusing it would hand the next run a token that is
    // already cancelled.
    cancel_ = CancellationToken{};
    plan({{"read_stdin", false}, {"hang", true}});
    auto run_id = send(std::string(kPromptBytes, 'p'));
    auto done = start(run_id);
    // The number counts on across the runners, giving pid-1, pid-2 and pid-3, so a round cannot
    // pick up the file of an earlier child.
    auto pid_file = "pid-" + std::to_string(++n);
    ASSERT_TRUE(wait_for_file(pid_file));
    // The file holds the pid as the child sees it; the check for a vanished process below needs
    // the host's number for it.
    auto agent = host_pid(std::stoi(read_file(pid_file)));
    ASSERT_TRUE(agent) << "the agent's process was not found";
    // The prompt is more than the pipe holds: the write is under way when the user cancels.
    std::this_thread::sleep_for(200ms);
    auto cancelled_at = std::chrono::steady_clock::now();
    cancel_.cancel();
    // Waiting with a limit comes before get(), which would block without one if the cancel did not
    // free the blocked write.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
    // A cancelled run is still a successful return here; how it ended is read from the stored
    // record.
    ASSERT_TRUE(done.get());
    auto stored = stored_run(run_id);
    EXPECT_EQ(stored.status, records::RunStatus::Cancelled) << stored.error.value_or("");
    EXPECT_TRUE(process_gone(*agent));
    EXPECT_FALSE(session_busy());
    figures.push_back(fmt::format("{} {} ms", r.protocol, took.count()));
  }
  vexa::testing::report_summary(
      "cli_cancel", fmt::format("cli runs cancelled while a {} KB prompt waited to be read: {}", kPromptBytes / 1024,
                                fmt::join(figures, ", ")));
}

// The same through a real vexa, cancelled with the page's command: each runner's program
// is the stand-in, found on PATH under its own name.
TEST(CliRunCancel, TheCancelCommandEndsARunWhoseChildNeverReads) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  // Declared before the process so that it is destroyed after it, as the process has its home in
  // this folder.
  vexa::testing::TempDir dir;
  const fs::path bin = dir / "bin", cli = dir / "cli";
  fs::create_directories(bin);
  fs::create_directories(cli);
  const fs::path stand_in = fs::path(VEXA_SOURCE_DIR) / "tests/support/stand_in_cli.py";
  for (const char* name : {"claude", "codex", "opencode"}) fs::create_symlink(stand_in, bin / name);
  // One plan serves all three runners, because a single process runs them one after another.
  std::ofstream(cli / "plan.json") << R"({"read_stdin": false, "hang": true})";
  const char* path = std::getenv("PATH");
  auto started = vexa::testing::VexaProcess::start(
      dir / "home",
      vexa::testing::stand_in_cli_env(
          cli, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"VEXA_CODEX_APP_SERVER", "0"}}));
  ASSERT_TRUE(started) << started.error();
  auto& vexa = **started;
  auto connections = vexa::testing::call_ok(vexa, "provider_connection_list", json::object());
  ASSERT_TRUE(connections) << connections.error();

  std::vector<std::string> figures;
  int n = 0;
  for (const auto& r : runners()) {
    SCOPED_TRACE(r.protocol);
    // Stays empty when no connection speaks this protocol, which the check after the loop turns
    // into a clear failure listing the connections.
    std::string connection;
    for (const auto& c : *connections)
      if (c.value("protocolId", "") == r.protocol) connection = c["id"];
    ASSERT_FALSE(connection.empty()) << connections->dump();
    // A new workspace for each runner keeps the grant and the session of one round out of the
    // next.
    auto ws = vexa::testing::call_ok(vexa, "workspace_create", json::object());
    ASSERT_TRUE(ws) << ws.error();
    // The agent, inside its wall, reaches the stand-in's folder through a grant of its own.
    auto agents = vexa::testing::call_ok(vexa, "workspace_list_agents", {{"workspaceId", *ws}});
    // Exactly one agent is required, so that index 0 below is sure to be the one that gets the
    // grant.
    ASSERT_TRUE(agents && agents->size() == 1) << (agents ? agents->dump() : agents.error().text);
    // The current settings are copied and extended, then sent back as a whole, so the grant is
    // added to what the agent already has. Write access is needed because the pid file appears in
    // this folder.
    json execution = (*agents)[0]["execution"];
    execution["filesystem"]["extraPaths"].push_back({{"path", cli.string()}, {"access", "read_write"}});
    ASSERT_TRUE(vexa::testing::call_ok(vexa, "workspace_update_agent",
                                       vexa::testing::agent_execution_update(*ws, (*agents)[0], execution)));
    auto session = vexa::testing::call_ok(vexa, "workspace_get_or_create_session", {{"workspaceId", *ws}});
    ASSERT_TRUE(session) << session.error();
    const json session_id = (*session)["session"]["id"];
    auto sent = vexa::testing::call_ok(
        vexa, "assistant_send_message",
        {{"sessionId", session_id}, {"message", std::string(kPromptBytes, 'p')}, {"connectionId", connection}});
    ASSERT_TRUE(sent) << sent.error();
    const std::string run_id = (*sent)["run"]["id"];
    const fs::path pid_file = cli / ("pid-" + std::to_string(++n));
    ASSERT_TRUE(vexa::testing::wait_until([&] { return fs::exists(pid_file); }, 30s)) << vexa.log();
    pid_t inner = 0;
    std::ifstream(pid_file) >> inner;
    // The child wrote the pid it has inside its sandbox. The lookup starts from the vexa process
    // to find the host's number for it.
    auto agent = vexa::testing::host_pid_in_sandbox(inner, vexa.pid());
    ASSERT_TRUE(agent) << "the agent's process was not found";
    // Kept for the probe with signal 0 at the end. A child that has exited but was not reaped
    // still answers that probe, so ESRCH shows that it was reaped too.
    const pid_t pid = *agent;
    // The prompt is more than the pipe holds: the write is under way when the user cancels.
    std::this_thread::sleep_for(200ms);

    const auto cancelled_at = std::chrono::steady_clock::now();
    // Called directly, as the HTTP status is itself under test. A 200 only shows the command was
    // accepted; the outcome is polled from the run list below.
    auto cancel = vexa.call("assistant_cancel_run", json{{"runId", run_id}}.dump());
    EXPECT_EQ(cancel.status, 200) << cancel.body;
    std::string status;
    // Stops at any final status and not just the wanted one, so a run that ended wrongly fails on
    // the comparison below at once and not after 30 s. A list call that fails counts as an empty
    // list, and the polling goes on.
    const bool ended = vexa::testing::wait_until(
        [&] {
          auto runs = vexa::testing::call_ok(vexa, "assistant_list_runs", {{"sessionId", session_id}});
          for (const auto& run : runs ? *runs : json::array())
            if (run["id"] == run_id) status = run["status"];
          return status == "cancelled" || status == "failed" || status.starts_with("completed");
        },
        30s);
    // Includes the polling and the list calls, so the figure is an upper bound on how long the run
    // took to end.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
    EXPECT_TRUE(ended) << "the run still " << status << " 30 s after its cancel";
    EXPECT_EQ(status, "cancelled");
    // Ended and reaped: nothing of the child is left.
    EXPECT_TRUE(vexa::testing::wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 30s));
    figures.push_back(fmt::format("{} {} {} ms", r.protocol, status, took.count()));
  }
  EXPECT_TRUE(vexa.running());
  vexa::testing::report_summary(
      "cli_cancel_command",
      fmt::format("assistant_cancel_run on a real vexa while a {} KB prompt waited to be read: {}", kPromptBytes / 1024,
                  fmt::join(figures, ", ")));
}

// Where bubblewrap cannot be found, no CLI agent starts: each turn fails at once, saying why.
TEST(CliRunWall, WithoutBubblewrapNoAgentStartsAndTheTurnSaysWhy) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  vexa::testing::TempDir dir;
  const fs::path bin = dir / "bin", cli = dir / "cli";
  fs::create_directories(bin);
  fs::create_directories(cli);
  // A search path with the agents and what they run on, and no bwrap.
  const fs::path stand_in = fs::path(VEXA_SOURCE_DIR) / "tests/support/stand_in_cli.py";
  for (const char* name : {"claude", "codex", "opencode"}) fs::create_symlink(stand_in, bin / name);
  // Each tool is linked from where this test's own search finds it; one that is not found is left
  // out. The links are needed because the path given to the process holds this folder alone.
  for (const char* tool : {"env", "python3", "sh", "slirp4netns"})
    if (auto found = platform::find_program(tool)) fs::create_symlink(*found, bin / tool);
  std::ofstream(cli / "plan.json") << R"({"stdout": []})";
  // Unlike in the cancel test, the inherited PATH is not appended: an installed bwrap could be
  // found through it and the agents would start.
  auto started = vexa::testing::VexaProcess::start(
      dir / "home", vexa::testing::stand_in_cli_env(cli, {{"PATH", bin.string()}, {"VEXA_CODEX_APP_SERVER", "0"}}));
  ASSERT_TRUE(started) << started.error();
  auto& vexa = **started;
  auto connections = vexa::testing::call_ok(vexa, "provider_connection_list", json::object());
  ASSERT_TRUE(connections) << connections.error();
  for (const char* protocol : {"claude-code", "codex", "opencode"}) {
    SCOPED_TRACE(protocol);
    std::string connection;
    for (const auto& c : *connections)
      if (c.value("protocolId", "") == protocol) connection = c["id"];
    ASSERT_FALSE(connection.empty()) << connections->dump();
    auto ws = vexa::testing::call_ok(vexa, "workspace_create", json::object());
    ASSERT_TRUE(ws) << ws.error();
    auto session = vexa::testing::call_ok(vexa, "workspace_get_or_create_session", {{"workspaceId", *ws}});
    ASSERT_TRUE(session) << session.error();
    const json session_id = (*session)["session"]["id"];
    // The send itself has to succeed even here, since the missing program shows as a failed run
    // and not as a refused message.
    auto sent = vexa::testing::call_ok(vexa, "assistant_send_message",
                                       {{"sessionId", session_id}, {"message", "Hello"}, {"connectionId", connection}});
    ASSERT_TRUE(sent) << sent.error();
    const std::string run_id = (*sent)["run"]["id"];
    json run;
    // A completed status ends the wait as well, so an agent that ran after all is reported by the
    // status check and not as a timeout.
    EXPECT_TRUE(vexa::testing::wait_until(
        [&] {
          auto runs = vexa::testing::call_ok(vexa, "assistant_list_runs", {{"sessionId", session_id}});
          for (const auto& r : runs ? *runs : json::array())
            if (r["id"] == run_id) run = r;
          return run.value("status", "") == "failed" || run.value("status", "").starts_with("completed");
        },
        60s))
        << vexa.log();
    EXPECT_EQ(run.value("status", ""), "failed");
    const std::string error = run.value("error", "");
    // Two separate checks: the message must state the consequence, that nothing was started, and
    // also the cause, the program to install.
    EXPECT_NE(error.find("was not started"), std::string::npos) << error;
    EXPECT_NE(error.find("bubblewrap (bwrap) is not installed"), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists(cli / "count")) << "an agent ran";
}

// Guards against a deadlock: the child blocks on its output until the engine reads it, while the
// engine blocks on the prompt until the child reads that. It ends only if the engine takes in
// output while its own write is still pending.
TEST_F(CliRunInput, AChildThatWritesALotBeforeReadingCompletes) {
  int n = 0;
  std::vector<std::string> completed;
  for (const auto& r : runners()) {
    SCOPED_TRACE(r.protocol);
    use_cli(r.protocol);
    // The flood is 262,144 bytes, four times a default Linux pipe, so the child cannot write it
    // out unread and move on to its input.
    plan({{"flood_stdout", 256 * 1024}, {"stdout", r.answer}});
    std::string prompt(kPromptBytes, 'q');
    auto run_id = send(prompt);
    auto done = start(run_id);
    // Turns a deadlock into a failure after 60 s, before get() could wait on it without limit.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the turn is stuck";
    auto out = done.get();
    ASSERT_TRUE(out) << fmt_run_start_error(out.error());
    const bool done_ok = stored_run(run_id).status == records::RunStatus::Completed;
    EXPECT_TRUE(done_ok) << last_error(run_id);
    // The child read the whole prompt once it had written.
    const bool read_all = read_file("stdin-" + std::to_string(++n) + ".txt").find(prompt) != std::string::npos;
    // The prompt is searched for, not compared with the whole input, so text a runner puts around
    // it does no harm. As one unbroken stretch of 153,600 equal letters, it is not found if a part
    // was lost or something was written into its middle.
    EXPECT_TRUE(read_all);
    // Both conditions are needed: a run could be stored as completed although its child got only
    // part of the prompt.
    if (done_ok && read_all) completed.push_back(r.protocol);
  }
  vexa::testing::report_summary(
      "cli_flood", fmt::format("cli runs whose child wrote 256 KB before reading a {} KB prompt: {} of {} completed "
                               "with the prompt read whole ({})",
                               kPromptBytes / 1024, completed.size(), runners().size(), fmt::join(completed, ", ")));
}

// Messages typed while the first input is still being written wait for it: two writes
// at once would interleave their lines.
TEST_F(CliRunInput, AClaudeDeliveryWaitsForTheFirstInput) {
  // The late read keeps the first input stuck in the pipe, which is the window in which the second
  // message is typed. Without the delay the first write could be over before then and the test
  // would show nothing.
  plan({{"mode", "claude"}, {"chunks", 2}, {"delay", 0.1}, {"read_delay", 2.5}});
  std::string first(kPromptBytes, 'f');
  auto run_id = send(first);
  auto done = start(run_id);
  // Typing starts only once the child has left this file, so the second message meets a run
  // already under way.
  ASSERT_TRUE(wait_for_file("call-1.json"));
  type_while_busy("second");
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto out = done.get();
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << " " << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  std::vector<std::string> received;
  std::istringstream in(read_file("received.txt"));
  // Each line must parse as a JSON string of its own, so two messages mixed on one line would
  // throw here or show up in the comparison.
  for (std::string line; std::getline(in, line);) received.push_back(nlohmann::json::parse(line));
  // Compares the whole list, which checks the order, that the long first message is complete, and
  // that neither message came twice.
  EXPECT_EQ(received, (std::vector<std::string>{first, "second"}));
}

}  // namespace
}  // namespace cli_runs_test
}  // namespace vexa::assistant::testing
