// bash_exec on real bubblewrap: what a command can reach, see and leave behind, and what a
// flood of output costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "assistant/tools/tool_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/proc_file.hpp"

namespace vexa::assistant::tools::testing {
namespace {

namespace fs = std::filesystem;

class ShellSandbox : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    if (!sandbox_works()) GTEST_SKIP() << sandbox_problem();
    context.execution.shell.mode = config::ShellMode::Full;  // no questions: the sandbox is what is tried
  }
  json run(std::string command, std::optional<std::uint64_t> timeout_ms = {}) {
    json args{{"command", std::move(command)}};
    if (timeout_ms) args["timeoutMs"] = *timeout_ms;
    auto r = call("bash_exec", args);
    if (!r) return json{{"error", r.error()}};
    return *r;
  }
  static bool process_running(std::string_view marker) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = vexa::testing::read_proc_file(e.path() / "cmdline");
      std::string stat = vexa::testing::read_proc_file(e.path() / "stat");
      bool zombie = stat.find(") Z ") != std::string::npos;
      if (!zombie && cmdline.find(marker) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(ShellSandbox, WritesOutsideTheGrantRootsFail) {
  fs::path outside = fs::canonical(app.dir().path()) / "outside";
  fs::create_directories(outside);
  auto inside = run("echo ok > made.txt && cat made.txt");
  EXPECT_EQ(inside["stdout"], "ok\n") << inside.dump();
  auto escaped = run("echo no > " + (outside / "escaped.txt").string());
  EXPECT_EQ(escaped["success"], false) << escaped.dump();
  EXPECT_FALSE(fs::exists(outside / "escaped.txt"));
  // A read-only grant reads but does not write.
  std::ofstream(outside / "notes.txt") << "read me";
  context.execution.filesystem.extra_paths.push_back({outside.string(), config::FilesystemPathAccess::ReadOnly, {}});
  EXPECT_EQ(run("cat " + (outside / "notes.txt").string())["stdout"], "read me");
  EXPECT_EQ(run("echo no > " + (outside / "new.txt").string())["success"], false);
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST_F(ShellSandbox, NetworkIsOffUnlessEnabled) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port)) + " && echo connected";

  context.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
  auto off = run(connect);
  EXPECT_EQ(off["success"], false) << off.dump();
  EXPECT_EQ(off["stdout"], "");
  context.execution.sandbox.network = config::SandboxNetworkMode::Enabled;
  auto on = run(connect);
  EXPECT_EQ(on["stdout"], "connected\n") << on.dump();
  ::close(listener);
}

TEST_F(ShellSandbox, TheEnvironmentHoldsOnlyTheAllowedVariables) {
  vexa::testing::ScopedEnv openai("OPENAI_API_KEY", "sk-test-secret-1");
  vexa::testing::ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-secret-2");
  vexa::testing::ScopedEnv agent("SSH_AUTH_SOCK", "/tmp/ssh-agent.sock");
  vexa::testing::ScopedEnv token("GITHUB_TOKEN", "ghp_secret_3");
  context.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
  auto r = run("env");
  std::string env = r["stdout"];
  for (const char* hidden : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "SSH_AUTH_SOCK", "GITHUB_TOKEN", "secret",
                             "DBUS_SESSION_BUS_ADDRESS"})
    EXPECT_EQ(env.find(hidden), std::string::npos) << hidden << " reached the command:\n" << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_NE(env.find("HOME="), std::string::npos) << env;
}

TEST_F(ShellSandbox, BackgroundJobsEndWithTheCommandOrItsTimeout) {
  auto gone = [&](std::string_view marker) {
    bool ended = false;
    for (int i = 0; i < 1500 && !(ended = !process_running(marker)); ++i) std::this_thread::sleep_for(20ms);
    return ended;
  };
  // The sandbox's processes end with the command itself.
  auto left = run("sleep 600.4713 & echo started");
  EXPECT_EQ(left["stdout"], "started\n") << left.dump();
  EXPECT_TRUE(gone("600.4713")) << "sleep 600 outlived its command";
  // A command still running at its timeout goes with everything it started.
  auto r = run("sleep 600.4714 & sleep 600.4715", 1000);
  EXPECT_EQ(r["error"],
            "Shell command timed out after 1000 ms. That was the requested timeout; for long-running work (builds, "
            "large test suites) re-run with a higher `timeoutMs` (up to 1800000 ms).");
  EXPECT_TRUE(gone("600.4714")) << "sleep 600 outlived the timeout";
  EXPECT_TRUE(gone("600.4715"));
}

TEST_F(ShellSandbox, AnOutputFloodIsCutWhileItStreams) {
  auto peak = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;  // MiB
  };
  long before = peak();
  auto r = run("yes | head -c 1G", 600000);
  long after = peak();
  std::cout << "peak RSS before the flood " << before << " MiB, after " << after << " MiB (1 GiB streamed)\n";
  ASSERT_TRUE(r.contains("stdout")) << r.dump();
  std::string out = r["stdout"];
  EXPECT_EQ(out.size(), 20000u + std::string_view("\n...[truncated]").size());
  EXPECT_TRUE(out.starts_with("y\ny\n"));
  EXPECT_TRUE(out.ends_with("\n...[truncated]"));
  EXPECT_EQ(r["success"], true);
  // Under AddressSanitizer freed memory stays in its quarantine, so the peak says nothing.
  if (!std::getenv("VEXA_SANITIZED")) EXPECT_LT(after - before, 256) << "the flood was kept in memory";
}

}  // namespace
}  // namespace vexa::assistant::tools::testing
