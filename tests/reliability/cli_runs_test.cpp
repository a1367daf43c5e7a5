// CLI runs whose child does not play along with its input: it never reads it, or writes a
// lot before it reads, or reads late while the user types. Each runner (Claude Code, Codex
// exec, OpenCode) is driven through the engine against the scripted stand-in CLI.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "assistant/local_agent/cli_fixture.hpp"
#include "support/reliability_report.hpp"

namespace vexa::assistant::testing {
namespace {

constexpr std::size_t kPromptBytes = 150 * 1024;

struct Runner {
  std::string protocol;
  nlohmann::json answer;  // stdout lines of a short successful answer
};

std::vector<Runner> runners() {
  auto delta = nlohmann::json{{"type", "stream_event"},
                              {"event", {{"type", "content_block_delta"}, {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", "ok"}}}}}};
  auto result = nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ok"}};
  auto codex = nlohmann::json{{"type", "item.completed"}, {"item", {{"id", "i"}, {"type", "agent_message"}, {"text", "ok"}}}};
  auto opencode = nlohmann::json{{"type", "text"}, {"part", {{"text", "ok"}}}};
  return {{"claude-code", {delta.dump(), result.dump()}}, {"codex", {codex.dump()}}, {"opencode", {opencode.dump()}}};
}

class CliRunInput : public CliTurnTest {
 protected:
  void SetUp() override {
    CliTurnTest::SetUp();
    if (HasFatalFailure()) return;
    exec_path_.emplace("VEXA_CODEX_APP_SERVER", "0");
  }
  std::optional<vexa::testing::ScopedEnv> exec_path_;
};

TEST_F(CliRunInput, AChildThatNeverReadsIsCancelledAndEndsWithNothingLeft) {
  std::vector<std::string> figures;
  int n = 0;
  for (const auto& r : runners()) {
    SCOPED_TRACE(r.protocol);
    use_cli(r.protocol);
    cancel_ = CancellationToken{};
    plan({{"read_stdin", false}, {"hang", true}});
    auto run_id = send(std::string(kPromptBytes, 'p'));
    auto done = start(run_id);
    auto pid_file = "pid-" + std::to_string(++n);
    ASSERT_TRUE(wait_for_file(pid_file));
    // The prompt is more than the pipe holds: the write is under way when the user cancels.
    std::this_thread::sleep_for(200ms);
    auto cancelled_at = std::chrono::steady_clock::now();
    cancel_.cancel();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
    ASSERT_TRUE(done.get());
    auto stored = stored_run(run_id);
    EXPECT_EQ(stored.status, records::RunStatus::Cancelled) << stored.error.value_or("");
    EXPECT_TRUE(process_gone(std::stoi(read_file(pid_file))));
    EXPECT_FALSE(session_busy());
    figures.push_back(fmt::format("{} {} ms", r.protocol, took.count()));
  }
  vexa::testing::report_summary(
      "cli_cancel", fmt::format("cli runs cancelled while a {} KB prompt waited to be read: {}", kPromptBytes / 1024,
                                fmt::join(figures, ", ")));
}

TEST_F(CliRunInput, AChildThatWritesALotBeforeReadingCompletes) {
  int n = 0;
  for (const auto& r : runners()) {
    SCOPED_TRACE(r.protocol);
    use_cli(r.protocol);
    plan({{"flood_stdout", 256 * 1024}, {"stdout", r.answer}});
    std::string prompt(kPromptBytes, 'q');
    auto run_id = send(prompt);
    auto done = start(run_id);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the turn is stuck";
    auto out = done.get();
    ASSERT_TRUE(out) << fmt_run_start_error(out.error());
    EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
    // The child read the whole prompt once it had written.
    EXPECT_NE(read_file("stdin-" + std::to_string(++n) + ".txt").find(prompt), std::string::npos);
  }
  vexa::testing::report_summary("cli_flood", "cli runs whose child wrote 256 KB before reading a 150 KB prompt: 3 of 3 completed");
}

// Messages typed while the first input is still being written wait for it: two writes
// at once would interleave their lines.
TEST_F(CliRunInput, AClaudeDeliveryWaitsForTheFirstInput) {
  plan({{"mode", "claude"}, {"chunks", 2}, {"delay", 0.1}, {"read_delay", 2.5}});
  std::string first(kPromptBytes, 'f');
  auto run_id = send(first);
  auto done = start(run_id);
  ASSERT_TRUE(wait_for_file("call-1.json"));
  type_while_busy("second");
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto out = done.get();
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << " " << last_error(run_id);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed) << last_error(run_id);
  std::vector<std::string> received;
  std::istringstream in(read_file("received.txt"));
  for (std::string line; std::getline(in, line);) received.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(received, (std::vector<std::string>{first, "second"}));
}

}  // namespace
}  // namespace vexa::assistant::testing
