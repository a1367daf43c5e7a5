// bash_exec on real bubblewrap: what a command can reach, see and leave behind, and what a
// flood of output costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "assistant/tools/tool_fixture.hpp"
#include "support/temp_dir.hpp"
#include "platform/process.hpp"
#include "support/host_address.hpp"
#include "support/proc_file.hpp"

namespace vexa::assistant::tools::testing {
namespace shell_sandbox_test {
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
    if (!r) return json{{"error", r.error().text}};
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

// A TCP listener of the host on `address`; its port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(in_addr_t address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The host's loopback stays out of reach either way; the outside (here: the host's own
// address on its network, reached the way any outside address is) only with network on.
TEST_F(ShellSandbox, NetworkIsOffUnlessEnabledAndTheHostsLoopbackNeverReached) {
  Listener loopback(htonl(INADDR_LOOPBACK));
  Listener any(htonl(INADDR_ANY));
  ASSERT_GT(loopback.port, 0);
  ASSERT_GT(any.port, 0);
  auto outside = vexa::testing::outside_address();
  auto connect = [](const std::string& host, int port) {
    return "timeout 20 bash -c 'exec 3<>/dev/tcp/" + host + "/" + std::to_string(port) + "' && echo connected";
  };
  struct Case {
    config::SandboxNetworkMode network;
    std::string command;
    bool connects;
  } cases[] = {
      {config::SandboxNetworkMode::Disabled, connect("127.0.0.1", loopback.port), false},
      {config::SandboxNetworkMode::Enabled, connect("127.0.0.1", loopback.port), false},
      // The user-mode network's gateway is the host: its loopback is refused there too.
      {config::SandboxNetworkMode::Enabled, connect("10.0.2.2", loopback.port), false},
      {config::SandboxNetworkMode::Disabled, connect(outside.value_or("192.0.2.1"), any.port), false},
      {config::SandboxNetworkMode::Enabled, connect(outside.value_or("192.0.2.1"), any.port), outside.has_value()},
  };
  for (const auto& c : cases) {
    context.execution.sandbox.network = c.network;
    auto r = run(c.command);
    EXPECT_EQ(r["stdout"], c.connects ? "connected\n" : "") << c.command << ": " << r.dump();
  }
  if (!outside) std::cout << "no address besides the loopback here: the outside connection was not tried\n";
}

// Without its helpers a command that needs one does not run at all: never on the host's
// network, never on the host's bus.
TEST_F(ShellSandbox, WithoutItsHelpersTheCommandIsNotRun) {
  vexa::testing::TempDir bin;
  for (const char* program : {"bash", "bwrap", "sh"})
    if (auto found = platform::find_program(program)) fs::create_symlink(*found, bin.path() / program);
  vexa::testing::ScopedEnv path("PATH", bin.path().string());
  vexa::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  struct Case {
    config::SandboxNetworkMode network;
    config::SessionBusPolicy bus;
    std::string error_start;
  } cases[] = {
      {config::SandboxNetworkMode::Enabled, config::SessionBusPolicy::Deny,
       "The sandbox's network (slirp4netns) could not be set up, so the command was not run: slirp4netns is not "
       "installed."},
      {config::SandboxNetworkMode::Disabled, config::SessionBusPolicy::Allow,
       "The session bus filter (xdg-dbus-proxy) could not be started, so the command was not run: xdg-dbus-proxy is "
       "not installed."},
  };
  for (const auto& c : cases) {
    context.execution.sandbox.network = c.network;
    context.execution.sandbox.session_bus = c.bus;
    auto r = run("touch ran.txt");
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_start)) << r.dump();
    EXPECT_FALSE(fs::exists(root / "ran.txt"));
  }
}

// A runtime folder of 76 characters: the filter's socket in a folder of its own there has a
// path longer than the 107 bytes a socket's address holds. The filter listens by its name
// in that folder, and a command allowed the bus reaches it through the filter.
TEST_F(ShellSandbox, ACommandReachesTheBusThroughItsFilterUnderALongRuntimeFolder) {
  for (const char* program : {"dbus-daemon", "dbus-send", "xdg-dbus-proxy"})
    if (!platform::find_program(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
  vexa::testing::TempDir dir;
  fs::path runtime = dir.path() / "run";
  const std::size_t wanted = 76;
  if (runtime.string().size() < wanted) runtime += std::string(wanted - runtime.string().size(), 'r');
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path socket = runtime / "bus";
  ASSERT_LT(socket.string().size(), 107u);
  std::ofstream(dir.path() / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
         "<listen>unix:path="
      << socket.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  platform::Command daemon;
  daemon.argv = {"dbus-daemon", "--config-file=" + (dir.path() / "bus.conf").string(), "--nofork", "--print-address"};
  daemon.stdout_mode = platform::Stdio::piped;
  auto bus = platform::spawn(daemon);
  ASSERT_TRUE(bus) << bus.error();
  // Its address printed once it listens.
  {
    int out = bus->take_stdout_fd();
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') {
    }
    ::close(out);
  }
  ASSERT_TRUE(fs::exists(socket));
  vexa::testing::ScopedEnv run_dir("XDG_RUNTIME_DIR", runtime.string());
  vexa::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
  context.execution.sandbox.session_bus = config::SessionBusPolicy::Allow;
  auto r =
      run("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.GetId");
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r.value("stderr", ""), "") << r.dump();
  // Nothing of the call is left in the runtime folder (beside VEXA's private folder): no
  // socket cut short, no folder of the sandbox's.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(runtime))
    if (e.path().filename() != "vexa-" + std::to_string(::geteuid())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"bus"});
  ::kill(bus->pid(), SIGTERM);
  (void)bus->wait_blocking();
}

TEST_F(ShellSandbox, TheEnvironmentHoldsOnlyTheAllowedVariables) {
  vexa::testing::ScopedEnv openai("OPENAI_API_KEY", "sk-test-secret-1");
  vexa::testing::ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-secret-2");
  vexa::testing::ScopedEnv agent("SSH_AUTH_SOCK", "/tmp/ssh-agent.sock");
  vexa::testing::ScopedEnv token("GITHUB_TOKEN", "ghp_secret_3");
  context.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
  auto r = run("env");
  std::string env = r["stdout"];
  for (const char* hidden :
       {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "SSH_AUTH_SOCK", "GITHUB_TOKEN", "secret", "DBUS_SESSION_BUS_ADDRESS"})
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
  EXPECT_EQ(out.size(), 20000u + std::string_view("\n...[truncated]").size()) << r.dump().substr(0, 2000);
  EXPECT_TRUE(out.starts_with("y\ny\n"));
  EXPECT_TRUE(out.ends_with("\n...[truncated]"));
  EXPECT_EQ(r["success"], true);
  // Under AddressSanitizer freed memory stays in its quarantine, so the peak says nothing.
  if (!std::getenv("VEXA_SANITIZED")) EXPECT_LT(after - before, 256) << "the flood was kept in memory";
}

}  // namespace
}  // namespace shell_sandbox_test
}  // namespace vexa::assistant::tools::testing
