#include <gtest/gtest.h>

#include <chrono>

#include "assistant/sandbox/posix_shell.hpp"
#include "assistant/sandbox/runner.hpp"
#include "test_support.hpp"

namespace vexa::assistant::sandbox {
namespace runner_test {
namespace {

using namespace shell_test;
using namespace std::chrono_literals;

// Without -l, so a login profile on the test machine cannot add output.
std::vector<std::string> bash(std::string script) { return {"bash", "-c", std::move(script)}; }

struct RunnerTest : ::testing::Test {
  rt::Runtime runtime{2, 2};
  TempDir dir;

  Result<ShellRunResult> host(std::string script, std::uint64_t timeout_ms = 60000, std::size_t limit = 20000) {
    return run_async(runtime, run_host_shell(bash(std::move(script)), dir.path, timeout_ms, limit));
  }
};

TEST_F(RunnerTest, KeepsStdoutAndStderrApartAndRunsInTheWorkingFolder) {
  auto r = host("printf ab; printf err >&2; pwd >&2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "ab");
  EXPECT_EQ(r->stderr_text, "err" + dir.path.string() + "\n");
  EXPECT_EQ(r->working_dir, dir.path);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->success);
}

TEST_F(RunnerTest, RunsTheFoundShellAsALoginShell) {
  auto argv = find_posix_shell("shopt -q login_shell && echo login; echo \"$0\"");
  ASSERT_TRUE(argv) << argv.error();
  auto r = run_async(runtime, run_host_shell(*argv, dir.path, 60000, 20000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->stdout_text.find("login\nbash\n"), std::string::npos) << r->stdout_text;
}

TEST_F(RunnerTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
    std::string text;
  } cases[] = {
      {"exit 3", 3, "exit code: 3"},
      {"exit 255", 255, "exit code: 255"},
      {"kill -KILL $$", 128 + 9, "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto r = host(c.script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_FALSE(r->success) << c.script;
    EXPECT_EQ(r->exit_text, c.text) << c.script;
  }
}

TEST_F(RunnerTest, StandardInputIsAtItsEndAtOnce) {
  auto r = host("cat; read -r line; echo \"read=$?\"");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "read=1\n");
}

TEST_F(RunnerTest, InheritsTheAppEnvironmentUnchanged) {
  ScopedEnv set("VEXA_SHELL_TEST_VALUE", "a b=c");
  ScopedEnv secret_like("SSH_AUTH_SOCK", "/tmp/agent.sock");
  auto r = host("printf '%s|%s' \"$VEXA_SHELL_TEST_VALUE\" \"$SSH_AUTH_SOCK\"");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "a b=c|/tmp/agent.sock");
}

TEST_F(RunnerTest, CutsEachStreamAtTheLimitIndependently) {
  // 50000 bytes on stdout, 30 on stderr, more than a pipe holds so both must be read together.
  auto r = host("head -c 50000 /dev/zero | tr '\\0' a; head -c 30 /dev/zero | tr '\\0' e >&2", 60000, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, std::string(20, 'a') + "\n...[truncated]");
  EXPECT_EQ(r->stderr_text, std::string(20, 'e') + "\n...[truncated]");

  auto small = host("head -c 300000 /dev/zero | tr '\\0' a >&2; printf ok", 60000, 200000);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->stdout_text, "ok");
  EXPECT_EQ(small->stderr_text, std::string(200000, 'a') + "\n...[truncated]");
}

TEST_F(RunnerTest, MultiByteCharactersAreCountedWholeAndBadBytesReplaced) {
  auto r = host("for i in 1 2 3 4 5 6; do printf '\\xc3\\xa9'; done; printf 'x\\xff' >&2", 60000, 4);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "\u00e9\u00e9\u00e9\u00e9\n...[truncated]");
  EXPECT_EQ(r->stderr_text, "x\uFFFD");
}

TEST_F(RunnerTest, TimeoutEndsTheWholeTreeAndSaysSo) {
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"plain", "sleep 3000 & echo $! > grandchild; sleep 3000"},
      {"ignoring SIGTERM", "trap '' TERM; sleep 3000 & echo $! > grandchild; sleep 3000"},
      {"exited, pipe held by a background job", "sleep 3000 & echo $! > grandchild; exit 0"},
  };
  // The sleeps outlast the test's limit: a runner that waited for them would never return.
  for (const auto& c : cases) {
    fs::remove(dir.path / "grandchild");
    auto r = host(c.script, 700);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Error(ErrorKind::TimedOut, "Shell command timed out after 700 ms")) << c.what;
    pid_t grandchild = std::atoi(read_file(dir.path / "grandchild").c_str());
    ASSERT_GT(grandchild, 0) << c.what;
    EXPECT_TRUE(eventually_gone(grandchild)) << c.what;
  }
}

TEST_F(RunnerTest, AbandoningTheCallEndsTheCommand) {
  CancellationToken token;
  auto task = [&]() -> rt::Task<bool> {
    co_return (co_await rt::race(run_host_shell(bash("echo $$ > shell; exec sleep 300"), dir.path, 600000, 100), token))
        .has_value();
  };
  auto f = rt::asio::co_spawn(runtime.executor(), task(), rt::asio::use_future);
  pid_t shell = 0;
  for (int i = 0; i < 500 && shell <= 0; ++i) {
    std::this_thread::sleep_for(20ms);
    shell = std::atoi(read_file(dir.path / "shell").c_str());
  }
  ASSERT_GT(shell, 0);
  token.cancel();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(eventually_gone(shell));
}

TEST_F(RunnerTest, StartFailureNamesTheCause) {
  auto r =
      run_async(runtime, run_host_shell({(dir.path / "no-such-bash").string(), "-lc", "true"}, dir.path, 1000, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to start shell command: No such file or directory");
}

TEST_F(RunnerTest, SandboxedEntryChecksItsInputsBeforeStarting) {
  tools::SandboxSpec spec;
  spec.sandbox_dir = dir.path;
  auto empty = run_async(runtime, run_sandboxed_command({}, dir.path, spec, 1000, 10));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "Sandbox command argv cannot be empty");

  auto gone = dir.path / "deleted";
  fs::create_directory(gone);
  fs::remove(gone);
  auto file = dir.path / "file";
  std::ofstream(file) << "x";
  for (const auto& cwd : {gone, file}) {
    auto r = run_async(runtime, run_sandboxed_command(bash("touch ran"), cwd, spec, 1000, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Shell cwd does not exist or is not a directory: " + cwd.string());
  }
  EXPECT_FALSE(fs::exists(dir.path / "ran"));
}

}  // namespace
}  // namespace runner_test
}  // namespace vexa::assistant::sandbox
