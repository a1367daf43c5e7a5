// `ls -la` as a whole bash_exec call run without a decision (the read-only sandbox of a
// restricted agent), against the same shell command on the host through the same runner,
// and against the approved (writable) sandbox, measured in the same run. Printed: the
// median of each and what the read-only sandbox adds per call (goal: under 30 ms).
//
// Then an approved `true` with the default sandbox (its network, the session bus filter,
// a read grant of the home folder), from the decision to its result, in an empty workspace
// and in one of 1,800 folders and 18,000 files (unchanged since the last call, and changed
// before each), beside `true` on the host (goals: 40 ms and 60 ms).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/tools/shell/bash_exec.hpp"
#include "config/templates.hpp"
#include "support/median.hpp"
#include "support/once.hpp"
#include "support/package_tree.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kCalls = 40;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

assistant::tools::ToolContext bench_context(const fs::path& workspace) {
  assistant::tools::ToolContext context;
  context.session_id = "bench";
  context.run_id = "bench-run";
  context.execution = config::default_execution_capabilities();
  context.agent_workspace_root = workspace;
  context.shared = std::make_shared<assistant::RunSharedLists>();
  return context;
}

}  // namespace

int main() {
  if (auto b = assistant::sandbox::bwrap_availability(); !b) {
    std::printf("bubblewrap cannot run here (%s): nothing measured\n", b.error().text.c_str());
    return 0;
  }
  testing::TempDir dir;
  // Both shells are login shells: the same (empty) home for both, so that no profile of the
  // machine's user weighs on one side only (the sandbox does not show the real home).
  ::setenv("HOME", dir.path().c_str(), 1);
  for (int i = 0; i < 20; ++i) std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << i;
  rt::Runtime runtime(2, 4);

  auto context = bench_context(dir.path());
  context.execution.filesystem.extra_paths.clear();
  context.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
  context.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
  assistant::decisions::DecisionServices services;
  const int calls = bench::rounds(kCalls);
  bool failed = false;  // a call that failed: the figures are of nothing

  auto run_call = [&](assistant::tools::ToolContext& c, const char* command) {
    assistant::tools::BashExecParams params;
    params.command = command;
    auto t0 = Clock::now();
    auto r = testing::run_sync(runtime, assistant::tools::run_bash_exec(services, c, params));
    double ms = ms_since(t0);
    if (!r || !(*r)["success"].get<bool>()) {
      std::fprintf(stderr, "%s failed: %s\n", command, r ? r->dump().c_str() : r.error().text.c_str());
      failed = true;
    }
    return ms;
  };
  auto tool_call = [&](config::ShellMode mode) {
    context.execution.shell.mode = mode;
    return run_call(context, "ls -la");
  };
  auto host_call = [&](const char* command, const fs::path& cwd) {
    auto t0 = Clock::now();
    auto r =
        testing::run_sync(runtime, assistant::sandbox::run_host_shell({"bash", "-lc", command}, cwd, 300000, 20000));
    double ms = ms_since(t0);
    if (!r || !r->success) {
      std::fprintf(stderr, "host %s failed\n", command);
      failed = true;
    }
    return ms;
  };

  // Bare bubblewrap around the same shell, for what the namespaces themselves cost here.
  const auto bwrap = *assistant::sandbox::bwrap_availability();
  auto bare_call = [&] {
    auto t0 = Clock::now();
    auto r = testing::run_sync(
        runtime, assistant::sandbox::run_host_shell({bwrap.string(), "--ro-bind", "/", "/", "--unshare-all", "--dev",
                                                     "/dev", "--proc", "/proc", "--", "bash", "-lc", "ls -la"},
                                                    dir.path(), 300000, 20000));
    double ms = ms_since(t0);
    if (!r || !r->success) {
      std::fprintf(stderr, "bare bwrap ls failed\n");
      failed = true;
    }
    return ms;
  };
  std::vector<double> wall, approved, host, bare;
  tool_call(config::ShellMode::Restricted);  // warm-up: the probe of bwrap, the page cache
  host_call("ls -la", dir.path());
  // Interleaved, so a busy moment of a shared machine falls on all three alike.
  for (int i = 0; i < calls; ++i) {
    host.push_back(host_call("ls -la", dir.path()));
    wall.push_back(tool_call(config::ShellMode::Restricted));
    approved.push_back(tool_call(config::ShellMode::Full));
    bare.push_back(bare_call());
  }
  double h = bench::median(host), w = bench::median(wall), a = bench::median(approved), b = bench::median(bare);
  std::printf(
      "ls -la as one call, median of %d: on the host %.2f ms, read-only sandbox (no decision) %.2f ms, "
      "approved sandbox %.2f ms\n",
      calls, h, w, a);
  std::printf("the read-only sandbox adds %.2f ms per call (ratio %.2fx; goal: under 30 ms added)\n", w - h, w / h);
  std::printf("  bare bubblewrap (--ro-bind / / --unshare-all) around the same shell adds %.2f ms\n", b - h);

  // The defaults, in a home of their own that holds both workspaces.
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(home / "projects/empty");
  fs::create_directories(home / ".config/app");
  std::ofstream(home / ".npmrc") << "//registry/:_authToken=x\n";
  const fs::path tree_ws = home / "projects/tree";
  // The tree is the larger size: once, the empty workspace alone.
  if (bench::once()) fs::create_directories(tree_ws);
  else bench::make_package_tree(tree_ws);
  auto empty_ctx = bench_context(home / "projects/empty");
  auto tree_ctx = bench_context(tree_ws);
  empty_ctx.execution.shell.mode = tree_ctx.execution.shell.mode = config::ShellMode::Full;
  std::vector<double> bare_true, empty_true, tree_true, tree_changed;
  run_call(empty_ctx, "true");
  run_call(tree_ctx, "true");
  // A walk takes an earlier walk's listings only of folders that stood unchanged for two
  // seconds before it: the tree as it stands once written.
  if (!bench::once()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int i = 0; i < calls; ++i) {
    bare_true.push_back(host_call("true", tree_ws));
    empty_true.push_back(run_call(empty_ctx, "true"));
    tree_true.push_back(run_call(tree_ctx, "true"));
  }
  for (int i = 0; i < calls; ++i) {
    // An entry made and removed at the top: the walk lists every folder anew.
    std::ofstream(tree_ws / "node_modules/.touched") << i;
    fs::remove(tree_ws / "node_modules/.touched");
    tree_changed.push_back(run_call(tree_ctx, "true"));
  }
  double bt = bench::median(bare_true), et = bench::median(empty_true), tt = bench::median(tree_true),
         tc = bench::median(tree_changed);
  std::printf("approved `true` with the defaults (network, session bus, home read grant), median of %d:\n", calls);
  std::printf("  on the host %.2f ms\n", bt);
  std::printf("  empty workspace %.2f ms (ratio %.2fx the host; goal: at most 40 ms)\n", et, et / bt);
  if (bench::once()) return failed ? 1 : 0;
  std::printf(
      "  workspace of 1,801 folders and 18,000 files, unchanged %.2f ms (ratio %.2fx the host; goal: at most "
      "60 ms)\n",
      tt, tt / bt);
  std::printf("  the same, changed before each call %.2f ms (ratio %.2fx the host; goal: at most 60 ms)\n", tc,
              tc / bt);
  return failed ? 1 : 0;
}
