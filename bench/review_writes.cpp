// What telling the user's review costs an approved command: one that writes 10,000 files in
// a repository with 20 nested .gitignore files (four folders of four, each with its own), in the approved sandbox under
// vexa-guard, with the guard telling its writes and the result listing what review does not show, and without either
// (the same spec, its review left out), interleaved round by round. The whole call is timed: the listing is made after
// the command, before its result. Printed: the median of each and of the rounds' ratios (goal: at most 1.2x without),
// and what one write costs the guard and one question the rule when a CLI agent's write is asked about.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/files/review.hpp"
#include "config/templates.hpp"
#include "support/median.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vexa;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// p0..p3 and p<i>/q0..q3 below each: 20 folders, each to hold a .gitignore of its own.
std::vector<fs::path> nested_folders(const fs::path& top) {
  std::vector<fs::path> out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(top / ("p" + std::to_string(i)));
    for (int j = 0; j < 4; ++j) out.push_back(top / ("p" + std::to_string(i)) / ("q" + std::to_string(j)));
  }
  return out;
}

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
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  const fs::path ws = dir / "ws", app = ws / "app";
  fs::create_directories(app);
  if (std::system(("git init -q '" + app.string() + "'").c_str()) != 0) {
    std::fprintf(stderr, "git init failed\n");
    return 1;
  }
  write(app / ".gitignore", "*.o\n!keep.o\n");
  const auto folders = nested_folders(app);
  for (std::size_t i = 0; i < folders.size(); ++i)
    write(folders[i] / ".gitignore", "out" + std::to_string(i) + "/\n*.tmp\n!important.tmp\n");
  for (const auto& f : folders) write(f / "src.c", "int x;\n");

  // 10,000 files: into folders it makes that git ignores (6,000), ignored files in folders
  // that were there (2,000, named one by one), and files review shows (2,000).
  std::string command = "set -e; cd app";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string f = folders[i].lexically_relative(app).string();
    command += "; mkdir -p " + f + "/out" + std::to_string(i) + "/lib; for ((k = 0; k < 300; k++)); do : > " + f +
               "/out" + std::to_string(i) + "/lib/m$k.js; done";
    command += "; for ((k = 0; k < 100; k++)); do : > " + f + "/o$k.o; : > " + f + "/s$k.txt; done";
  }
  rt::Runtime runtime(2, 4);
  assistant::tools::ToolContext context;
  context.session_id = "bench";
  context.run_id = "bench-run";
  context.execution = config::default_execution_capabilities();
  context.execution.filesystem.extra_paths.clear();
  context.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
  context.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
  context.agent_workspace_root = ws;
  context.shared = std::make_shared<assistant::RunSharedLists>();

  auto run = [&](bool told) {
    auto spec = assistant::tools::collect_shell_grant_paths(context, ws);
    if (!spec || !spec->guard || !spec->review) {
      std::fprintf(stderr, "no guarded sandbox with its review: %s\n", spec ? "none" : spec.error().text.c_str());
      std::exit(1);
    }
    if (!told) spec->review.reset();
    const std::vector<std::string> argv = {"bash", "-c", command};
    auto t0 = Clock::now();
    auto r = testing::run_sync(runtime,
                               assistant::sandbox::run_sandboxed_command(argv, ws, std::move(*spec), 600000, 1 << 20));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || !r->success) {
      std::fprintf(stderr, "the command failed: %s\n", r ? r->stderr_text.c_str() : r.error().text.c_str());
      std::exit(1);
    }
    if (told && r->stderr_text.find("does not show it") == std::string::npos) {
      std::fprintf(stderr, "nothing was listed: %s\n", r->stderr_text.c_str());
      std::exit(1);
    }
    // The next round starts from the same tree.
    std::string clean = "cd '" + app.string() + "' && git clean -qfdx -e .gitignore";
    if (std::system(clean.c_str()) != 0) std::exit(1);
    for (const auto& f : folders) write(f / "src.c", "int x;\n");
    return ms;
  };

  run(true);  // warm-up: the page cache, the programs
  std::vector<double> with, without, ratio;
  for (int round = 0; round < kRounds; ++round) {
    with.push_back(run(true));
    without.push_back(run(false));
    ratio.push_back(with.back() / without.back());
  }
  const double r = bench::median(ratio);
  std::printf("an approved command writing 10,000 files, 20 nested .gitignore files, median of %d rounds\n", kRounds);
  std::printf("  told and listed %8.1f ms   not %8.1f ms   ratio %.2fx (goal: at most 1.20x, %s)\n",
              bench::median(with), bench::median(without), r, r <= 1.2 ? "met" : "not met");
  std::printf("  per file written: %.1f us more\n", (bench::median(with) - bench::median(without)) * 1000 / 10000);

  // A CLI agent's write is asked about before it is made: what one question costs the rule,
  // on a repository whose git runs already.
  auto scope = assistant::tools::review_scope(std::vector<fs::path>{ws}, std::vector<fs::path>{app}, {}, {});
  std::vector<fs::path> asked;
  for (int k = 0; k < 2000; ++k) asked.push_back(folders[k % folders.size()] / ("q" + std::to_string(k) + ".py"));
  (void)assistant::tools::unreviewed_change(*scope, asked[0], false);
  std::vector<double> per;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (const auto& p : asked) (void)assistant::tools::unreviewed_change(*scope, p, false);
    per.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / asked.size());
  }
  std::printf("  a CLI agent's write asked about: %.1f us a question (median of %d rounds of %zu)\n",
              bench::median(per), kRounds, asked.size());
  return 0;
}
