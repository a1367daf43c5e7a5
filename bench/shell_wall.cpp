// `ls -la` as a whole bash_exec call run without a decision (the read-only sandbox of a
// restricted agent), against the same shell command on the host through the same runner,
// and against the approved (writable) sandbox, measured in the same run. Printed: the
// median of each and what the read-only sandbox adds per call (goal: under 30 ms).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/tools/shell/guarded_shell.hpp"
#include "config/templates.hpp"
#include "support/median.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
constexpr int kCalls = 40;

}  // namespace

int main() {
  if (auto b = assistant::sandbox::bwrap_availability(); !b) {
    std::printf("bubblewrap cannot run here (%s): nothing measured\n", b.error().c_str());
    return 0;
  }
  testing::TempDir dir;
  // Both shells are login shells: the same (empty) home for both, so that no profile of the
  // machine's user weighs on one side only (the sandbox does not show the real home).
  ::setenv("HOME", dir.path().c_str(), 1);
  for (int i = 0; i < 20; ++i) std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << i;
  rt::Runtime runtime(2, 4);

  assistant::tools::ToolContext context;
  context.session_id = "bench";
  context.run_id = "bench-run";
  context.execution = config::default_execution_capabilities();
  context.execution.filesystem.extra_paths.clear();
  context.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
  context.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
  context.agent_workspace_root = dir.path();
  context.shared = std::make_shared<assistant::RunSharedLists>();
  assistant::decisions::DecisionServices services;

  auto tool_call = [&](config::ShellMode mode) {
    context.execution.shell.mode = mode;
    assistant::tools::BashExecParams params;
    params.command = "ls -la";
    auto t0 = Clock::now();
    auto r = testing::run_sync(runtime, assistant::tools::run_guarded_shell(services, context, params));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || !(*r)["success"].get<bool>())
      std::fprintf(stderr, "ls failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
    return ms;
  };
  auto host_call = [&] {
    auto t0 = Clock::now();
    auto r = testing::run_sync(
        runtime, assistant::sandbox::run_host_shell({"bash", "-lc", "ls -la"}, dir.path(), 300000, 20000));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || !r->success) std::fprintf(stderr, "host ls failed\n");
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
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || !r->success) std::fprintf(stderr, "bare bwrap ls failed\n");
    return ms;
  };
  std::vector<double> wall, approved, host, bare;
  tool_call(config::ShellMode::Restricted);  // warm-up: the probe of bwrap, the page cache
  host_call();
  // Interleaved, so a busy moment of a shared machine falls on all three alike.
  for (int i = 0; i < kCalls; ++i) {
    host.push_back(host_call());
    wall.push_back(tool_call(config::ShellMode::Restricted));
    approved.push_back(tool_call(config::ShellMode::Full));
    bare.push_back(bare_call());
  }
  double h = bench::median(host), w = bench::median(wall), a = bench::median(approved), b = bench::median(bare);
  std::printf(
      "ls -la as one call, median of %d: on the host %.2f ms, read-only sandbox (no decision) %.2f ms, "
      "approved sandbox %.2f ms\n",
      kCalls, h, w, a);
  std::printf("the read-only sandbox adds %.2f ms per call (ratio %.2fx; goal: under 30 ms added)\n", w - h, w / h);
  std::printf("  bare bubblewrap (--ro-bind / / --unshare-all) around the same shell adds %.2f ms\n", b - h);
  return 0;
}
