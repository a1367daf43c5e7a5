// What nested git repositories cost the walls: an approved `true` (the whole bash_exec call
// with the defaults: network, session bus, the read grant of the home folder) in a workspace
// holding 0, 100 and 1,000 repositories (vendor/r<N>, each a copy of one git made), and the
// start of a CLI agent's wall (a stand-in program that ends at once, in the real wall: the
// grants and shields found, the agent's state laid out, bubblewrap, its network and its
// guard) in a workspace of 0 and of 100, interleaved round by round. Printed beside each:
// how many mounts its sandbox holds, and the ratio to its limit (approved `true`: 40, 60 and
// 100 ms; the wall's start with 100 repositories: 50 ms over the empty workspace's).
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/cli_wall.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/shell/bash_exec.hpp"
#include "config/paths.hpp"
#include "config/templates.hpp"
#include "platform/process_io.hpp"
#include "support/median.hpp"
#include "support/once.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kRounds = 15;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// What the child writes to `fd` until it closes it.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return out;
  }
}

assistant::tools::ToolContext bench_context(const fs::path& workspace) {
  assistant::tools::ToolContext context;
  context.session_id = "bench";
  context.run_id = "bench-run";
  context.execution = config::default_execution_capabilities();
  context.execution.shell.mode = config::ShellMode::Full;
  context.agent_workspace_root = workspace;
  context.shared = std::make_shared<assistant::RunSharedLists>();
  return context;
}

struct Case {
  int repositories;
  double limit_ms;  // of the approved `true`
  fs::path ws;
  assistant::tools::ToolContext context;
  std::vector<double> approved, wall;
  int mounts = 0, wall_mounts = 0;
};

}  // namespace

int main() {
  if (auto b = assistant::sandbox::bwrap_availability(); !b) {
    std::printf("bubblewrap cannot run here (%s): nothing measured\n", b.error().text.c_str());
    return 0;
  }
  if (auto g = assistant::sandbox::guard_availability(); !g) {
    std::printf("the guard is missing (%s): nothing measured\n", g.error().text.c_str());
    return 0;
  }
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(home / ".config/app");
  std::ofstream(home / ".npmrc") << "//registry/:_authToken=x\n";
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n";
  const fs::path model = home / "model";
  const std::string init = "git init -q '" + model.string() + "' && cd '" + model.string() +
                           "' && echo x > f && git add f && git -c user.name=b -c user.email=b@example.invalid "
                           "commit -qm one";
  if (std::system(init.c_str()) != 0) die("git init failed");
  rt::Runtime runtime(2, 4);
  assistant::decisions::DecisionServices services;

  std::vector<Case> cases;
  // None (the baseline), then the sizes; the wall is measured with none and 100.
  for (auto [count, limit] : bench::sizes<std::pair<int, double>>({{0, 40.0}, {100, 60.0}, {1000, 100.0}}, 2)) {
    Case c{count, limit, home / "projects" / ("ws" + std::to_string(count)), {}, {}, {}};
    fs::create_directories(c.ws / "vendor");
    for (int i = 0; i < count; ++i)
      fs::copy(model, c.ws / "vendor" / ("r" + std::to_string(i)), fs::copy_options::recursive);
    c.context = bench_context(c.ws);
    cases.push_back(std::move(c));
  }

  auto approved = [&](Case& c, const char* command, std::string* out = nullptr) {
    assistant::tools::BashExecParams params;
    params.command = command;
    auto t0 = Clock::now();
    auto r = testing::run_sync(runtime, assistant::tools::run_bash_exec(services, c.context, params));
    const double ms = ms_since(t0);
    if (!r || !(*r)["success"].get<bool>()) die(std::string(command) + " failed: " + (r ? r->dump() : r.error().text));
    if (out) *out = (*r)["stdout"].get<std::string>();
    return ms;
  };

  // The wall of a CLI agent around the workspace's grants, as a turn builds it.
  const fs::path stand_in = home / "bin" / "stand-in-agent";
  fs::create_directories(stand_in.parent_path());
  std::ofstream(stand_in) << "#!/bin/sh\n[ \"$1\" = mounts ] && wc -l < /proc/self/mountinfo\nexit 0\n";
  fs::permissions(stand_in, fs::perms::owner_all);
  testing::TempDir turns;
  int turn = 0;
  auto wall_start = [&](Case& c, bool count_mounts) {
    const fs::path turn_dir = turns / ("turn" + std::to_string(turn++));
    fs::create_directories(turn_dir);
    auto t0 = Clock::now();
    auto spec = assistant::tools::collect_shell_grant_paths(c.context, c.ws, assistant::tools::SandboxForm{});
    if (!spec) die("no grants: " + spec.error().text);
    auto wall = assistant::sandbox::build_cli_wall(std::move(*spec), config::claude_code_state(), stand_in, turn_dir,
                                                   {}, std::nullopt);
    if (!wall) die("no wall: " + wall.error().text);
    wall->working_dir = c.ws;
    platform::Command command;
    command.argv = {stand_in.string()};
    if (count_mounts) command.argv.push_back("mounts");
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::piped;
    command.stderr_mode = platform::Stdio::piped;
    auto child = testing::run_sync(
        runtime, assistant::sandbox::start_in_cli_wall(std::move(command), std::move(*wall), "Bench"));
    if (!child) die("the wall did not start: " + child.error().text);
    std::string said;
    if (int fd = child->process.take_stdout_fd(); fd >= 0) {
      said = read_to_end(fd);
      ::close(fd);
    }
    auto status = testing::run_sync(runtime, platform::wait(child->process));
    const double ms = ms_since(t0);
    if (!status.success()) die("the stand-in agent failed in its wall");
    child->keep.reset();
    std::error_code ec;
    fs::remove_all(turn_dir, ec);
    if (count_mounts) c.wall_mounts = std::atoi(said.c_str());
    return ms;
  };

  for (auto& c : cases) {
    std::string out;
    approved(c, "wc -l < /proc/self/mountinfo", &out);
    c.mounts = std::atoi(out.c_str());
    if (c.repositories <= 100) wall_start(c, true);
  }
  // A walk takes an earlier walk's listings only of folders that stood unchanged for two
  // seconds before it: the trees as they stand once written.
  if (!bench::once()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int rounds = bench::rounds(kRounds);
  for (int round = 0; round < rounds; ++round)
    for (auto& c : cases) {
      c.approved.push_back(approved(c, "true"));
      if (c.repositories <= 100) c.wall.push_back(wall_start(c, false));
    }

  std::printf("approved `true` with the defaults, median of %d rounds:\n", rounds);
  for (const auto& c : cases) {
    const double ms = bench::median(c.approved);
    std::printf("  %5d nested repositories: %8.2f ms, %4d mounts (ratio %.2f of the %.0f ms limit: %s)\n",
                c.repositories, ms, c.mounts, ms / c.limit_ms, c.limit_ms, ms <= c.limit_ms ? "met" : "not met");
  }
  const double empty = bench::median(cases[0].wall), nested = bench::median(cases[1].wall);
  std::printf("a CLI agent's wall started and ended (a stand-in program), median of %d rounds:\n", rounds);
  std::printf("  empty workspace: %8.2f ms, %4d mounts\n", empty, cases[0].wall_mounts);
  std::printf("  100 nested repositories: %8.2f ms, %4d mounts: %+.2f ms (ratio %.2f of the +50 ms limit: %s)\n",
              nested, cases[1].wall_mounts, nested - empty, (nested - empty) / 50.0,
              nested - empty <= 50.0 ? "met" : "not met");
  return 0;
}
