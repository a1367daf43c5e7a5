// What the guard of an approved command costs for each name it makes: the same commands in
// the approved sandbox of a workspace under vexa-guard, in the same sandbox without it (its
// roots then writable as they are), and on the host, interleaved round by round. Each
// command's own time is taken inside its shell, so the sandbox's start is left out; the
// whole call, start included, is printed beside it. The commit runs as approved git does,
// with the git exemption, in a repository made for each run before its sandbox is.
// Printed: the median of each and of the rounds' ratios to the unguarded sandbox and the
// host (goal for 10,000 new files by a shell loop: at most 1.5x the unguarded sandbox, on the
// processors given and on one of them). With an argument, only the commands whose label holds
// it.
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/shell/git_programs.hpp"
#include "config/templates.hpp"
#include "support/median.hpp"
#include "support/once.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

struct Workload {
  const char* label;
  std::string setup;  // run first, untimed, in the command's folder
  std::string timed;
  bool git = false;  // a repository of 2,000 new files made first, and the git exemption
};

// The command's own time in ms, printed by its shell, and the whole call's.
struct Timing {
  double own = 0;
  double whole = 0;
};

std::string timed_script(const Workload& w, const std::string& folder) {
  return "set -e; " + std::string(w.git ? "" : "mkdir " + folder + " && ") + "cd " + folder + "; " + w.setup +
         "\ns=$EPOCHREALTIME\n" + w.timed + "\ne=$EPOCHREALTIME\necho \"$s $e\"\n";
}

// A repository of 2,000 new files, made on the host.
void make_repository(const std::filesystem::path& at) {
  std::filesystem::create_directories(at);
  const std::string init = "git init -q '" + at.string() + "'";
  if (std::system(init.c_str()) != 0) {
    std::fprintf(stderr, "git init failed\n");
    std::exit(1);
  }
  for (int i = 0; i < 2000; ++i) std::ofstream(at / ("g" + std::to_string(i))) << i;
}

double own_ms(const std::string& out) {
  double s = 0, e = 0;
  if (std::sscanf(out.c_str(), "%lf %lf", &s, &e) != 2) return -1;
  return (e - s) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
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
  const auto ws = dir / "ws";
  std::filesystem::create_directories(ws);
  make_repository(ws / "repository");  // its shields in the sandbox of every command
  // An archive of 10,000 small files for tar to unpack.
  {
    const auto src = dir / "archive-source";
    std::filesystem::create_directories(src);
    for (int i = 0; i < 10000; ++i) std::ofstream(src / ("a" + std::to_string(i))) << i;
    std::string tar = "tar -cf '" + (ws / "files.tar").string() + "' -C '" + src.string() + "' .";
    if (std::system(tar.c_str()) != 0) {
      std::fprintf(stderr, "tar failed\n");
      return 1;
    }
    std::filesystem::remove_all(src);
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
  auto guarded = assistant::tools::collect_shell_grant_paths(context, ws);
  if (!guarded || !guarded->guard) {
    std::fprintf(stderr, "no guarded sandbox: %s\n", guarded ? "no guard in the spec" : guarded.error().text.c_str());
    return 1;
  }
  auto unguarded = *guarded;
  unguarded.guard.reset();

  const std::string tar_file = (ws / "files.tar").string();
  const std::vector<Workload> workloads = {
      {"10,000 new files by a shell loop", "", "for ((i = 0; i < 10000; i++)); do : > f$i; done"},
      {"the same 10,000 files again", "for ((i = 0; i < 10000; i++)); do : > f$i; done",
       "for ((i = 0; i < 10000; i++)); do : > f$i; done"},
      {"10,000 opens of > /dev/null", "", "for ((i = 0; i < 10000; i++)); do : > /dev/null; done"},
      {"xargs touch of 10,000 names", "seq -f n%g 10000 > ../names-$$", "xargs touch < ../names-$$"},
      {"xargs mkdir of 10,000 folders", "seq -f d%g 10000 > ../names-$$", "xargs mkdir < ../names-$$"},
      {"tar -xf of 10,000 files", "", "tar -xf '" + tar_file + "'"},
      {"4 shell loops at once, 2,500 files each", "",
       "for j in 1 2 3 4; do (for ((i = 0; i < 2500; i++)); do : > f$j.$i; done) & done; wait"},
      {"git add and commit of 2,000 files", "",
       "git add -A && git -c user.name=bench -c user.email=bench@example.com commit -q -m files", true},
  };
  const auto git = assistant::tools::git_programs();

  int serial = 0;
  auto run = [&](const Workload& w, int side) {
    const std::string folder = "run" + std::to_string(serial++);
    const std::vector<std::string> argv = {"bash", "-c", timed_script(w, folder)};
    auto spec = side == 0 ? *guarded : unguarded;
    if (w.git) {
      make_repository(ws / folder);
      // Found by the walk as approved git's sandbox finds it.
      auto form = assistant::tools::collect_shell_grant_paths(context, ws, {.git_programs = git});
      if (!form || !form->guard) {
        std::fprintf(stderr, "no sandbox for git: %s\n", form ? "no guard" : form.error().text.c_str());
        std::exit(1);
      }
      spec = *form;
      if (side == 1) spec.guard.reset();
    }
    auto t0 = Clock::now();
    Result<assistant::sandbox::ShellRunResult> r =
        side == 2
            ? testing::run_sync(runtime, assistant::sandbox::run_host_shell(argv, ws, 600000, 1 << 20))
            : testing::run_sync(runtime, assistant::sandbox::run_sandboxed_command(argv, ws, spec, 600000, 1 << 20));
    Timing t;
    t.whole = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || !r->success) {
      std::fprintf(stderr, "%s failed: %s\n", w.label, r ? r->stderr_text.c_str() : r.error().text.c_str());
      std::exit(1);
    }
    t.own = own_ms(r->stdout_text);
    std::error_code ec;
    std::filesystem::remove_all(ws / folder, ec);
    return t;
  };

  // The rounds of one workload: the median of each side, and of the rounds' ratios.
  struct Sides {
    double own[3], whole[3], to_unguarded, to_host;
  };
  const int rounds = bench::rounds(kRounds);
  auto measure = [&](const Workload& w) {
    std::vector<double> own[3], whole[3];
    run(w, 0);  // warm-up: the page cache, the programs
    for (int round = 0; round < rounds; ++round)
      for (int side = 0; side < 3; ++side) {
        Timing t = run(w, side);
        own[side].push_back(t.own);
        whole[side].push_back(t.whole);
      }
    // The ratios of each round, whose sides ran one after the other: a busier moment of a
    // shared machine weighs on both.
    std::vector<double> to_unguarded, to_host;
    for (int round = 0; round < rounds; ++round) {
      to_unguarded.push_back(own[0][round] / own[1][round]);
      to_host.push_back(own[0][round] / own[2][round]);
    }
    Sides out{};
    for (int side = 0; side < 3; ++side) {
      out.own[side] = bench::median(own[side]);
      out.whole[side] = bench::median(whole[side]);
    }
    out.to_unguarded = bench::median(to_unguarded);
    out.to_host = bench::median(to_host);
    return out;
  };
  cpu_set_t given;
  CPU_ZERO(&given);
  const int processors = ::sched_getaffinity(0, sizeof given, &given) == 0 ? CPU_COUNT(&given) : 1;

  std::printf("median of %d rounds; the command's own time (the whole call)\n", rounds);
  for (const auto& w : workloads) {
    if (!only.empty() && std::string(w.label).find(only) == std::string::npos) continue;
    const Sides m = measure(w);
    std::printf(
        "%-42s guarded %7.1f ms (%7.1f)  unguarded %7.1f ms (%7.1f)  host %7.1f ms (%7.1f)  "
        "guarded/unguarded %.2fx, /host %.2fx\n",
        w.label, m.own[0], m.whole[0], m.own[1], m.whole[1], m.own[2], m.whole[2], m.to_unguarded, m.to_host);
    if (&w != &workloads.front()) continue;
    std::printf("  goal: at most 1.50x the unguarded sandbox (%s, on %d processors)\n",
                m.to_unguarded <= 1.5 ? "met" : "not met", processors);
    if (processors <= 1) continue;
    // Each trapped call wakes the guard's thread and then its caller, whose wake-up the kernel
    // places on an idle processor when it may (an opened file is handed over so): where
    // waking an idle processor is slow (a virtual machine without halt polling), that cost is
    // the machine's. The same on one processor (the command, the guard and all): the guard's own.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &given)) {
        CPU_SET(cpu, &one);
        break;
      }
    // Every thread of this process: the ones that start the commands too.
    auto pin_all = [](const cpu_set_t& set) {
      bool all = true;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        all = ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) == 0 && all;
      return all;
    };
    if (!pin_all(one)) continue;
    const Sides pinned = measure(w);
    pin_all(given);
    std::printf(
        "  on one processor: guarded %7.1f ms  unguarded %7.1f ms  guarded/unguarded %.2fx (goal: at most 1.50x, %s)\n",
        pinned.own[0], pinned.own[1], pinned.to_unguarded, pinned.to_unguarded <= 1.5 ? "met" : "not met");
  }
  return 0;
}
