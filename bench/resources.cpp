// Resident memory and open descriptors of the real vexa as the data it holds grows, beside
// the empty app measured in the same run:
//   - 100, 1,000 and 2,000 workspaces under the usual desktop soft limit of 1,024 open files
//     (and the hard limit as it is), once start-up opened them all and the page listed them;
//     2,000 also under a hard limit of 1,024 (goals: every workspace listed under both
//     limits; with 1,000 the first answer within 1 s, at most +60 MiB, and no descriptor
//     held by the idle workspaces); with 1,000 also the list asked again once every
//     database closed when idle, and the descriptors right after it (goal: none more, no
//     database opened again);
//   - one session of 10,000 messages after eight turns over it and the page's first page,
//     against an empty session given the same turns (goal: within 10 MiB).
// The figures are read once the connections the answer used were idle past their idle period.
// A failed step ends the run through an exception, and a stop signal kills the children,
// so every vexa started is stopped.
// Usage: bench_resources [--quick | --workspaces] (--quick: 100 workspaces and 2,000
// messages only; --workspaces: the 1,000 workspaces alone, beside the empty app)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "db/open.hpp"
#include "platform/process.hpp"
#include "support/conversation.hpp"
#include "support/model_server.hpp"
#include "support/once.hpp"
#include "support/stop_on_signal.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "util/uuid.hpp"

using namespace vexa;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  long rss_kib = 0;
  std::size_t fds = 0;
  double start_ms = 0;
  std::size_t listed = 0;
  double again_ms = 0;        // the list asked again after the idle close
  std::size_t again_fds = 0;  // and the descriptors held right after it
};

// Past the idle period (and the second the closing may lag) the workspaces that answered
// are idle: their connections are closed.
constexpr auto kSettle = db::kWorkspaceIdleTimeout + std::chrono::seconds(2);

Figures measure(testing::VexaProcess& v, double start_ms) {
  if (bench::once())
    return {std::max(0L, testing::resident_kib(v.pid())), testing::open_descriptor_count(v.pid()), start_ms};
  std::this_thread::sleep_for(kSettle);
  // Closing thousands of connections takes a few sweeps, later on a loaded machine: the
  // figures are read once the descriptors stopped falling.
  std::size_t fds = testing::open_descriptor_count(v.pid());
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t now = testing::open_descriptor_count(v.pid());
    if (now >= fds) break;
    fds = now;
  }
  return {std::max(0L, testing::resident_kib(v.pid())), fds, start_ms};
}

// Thrown by a failed step and caught in main: the unwinding stops the vexa processes.
struct Stopped {
  std::string what;
};

[[noreturn]] void die(const std::string& what) { throw Stopped{what}; }

std::unique_ptr<testing::VexaProcess> start(const std::filesystem::path& home, const std::string& ulimit = {}) {
  auto v = testing::VexaProcess::start(
      home, {}, ulimit.empty() ? std::vector<std::string>{} : testing::headless_with_ulimit(ulimit));
  if (!v) die("vexa: " + v.error().text);
  return std::move(*v);
}

// A started vexa over `n` workspaces (their databases made by an earlier start), once the
// page's workspace list answered for all of them.
Figures workspaces(int n, const std::string& ulimit) {
  testing::TempDir dir;
  auto home = dir / "home";
  for (int i = 0; i < n; ++i) {
    auto id = new_uuid();
    config::save_workspace_config(
        home / "user" / ".vexa" / "workspaces" / id,
        config::new_workspace_config(id, "Workspace " + std::to_string(i), 1000 + i, new_uuid()));
  }
  {
    // This start creates every database, which can outlast one request's wait on a busy
    // machine: the list is asked again until it answers.
    auto first = start(home, ulimit);
    auto l = testing::call_ok(*first, "workspace_list", nlohmann::json::object());
    for (int again = 0; !l && again < 10; ++again)
      l = testing::call_ok(*first, "workspace_list", nlohmann::json::object());
    if (!l) die("first list failed: " + l.error().text);
    first->stop();
  }
  auto t0 = Clock::now();
  auto v = start(home, ulimit);
  auto list = testing::call_ok(*v, "workspace_list", nlohmann::json::object());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!list) die(list.error().text);
  if (static_cast<int>(list->size()) < n) die("listed " + std::to_string(list->size()) + " of " + std::to_string(n));
  Figures f = measure(*v, ms);
  f.listed = list->size();
  t0 = Clock::now();
  auto again = testing::call_ok(*v, "workspace_list", nlohmann::json::object());
  f.again_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!again || again->size() != list->size()) die("the list asked again failed");
  f.again_fds = testing::open_descriptor_count(v->pid());
  return f;
}

Figures empty_app(const std::string& ulimit) {
  testing::TempDir dir;
  auto t0 = Clock::now();
  auto v = start(dir / "home", ulimit);
  if (auto l = testing::call_ok(*v, "workspace_list", nlohmann::json::object()); !l)
    die("list failed: " + l.error().text);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return measure(*v, ms);
}

// Eight turns over a session of `history` seeded messages, then the page's first page.
Figures session(const testing::ModelServer& server, int history) {
  testing::TempDir dir;
  auto home = dir / "home";
  testing::Conversation talk;
  {
    auto v = start(home);
    auto c = testing::start_conversation(*v, server);
    if (!c) die(c.error().text);
    talk = *c;
    v->stop();
  }
  if (history > 0) {
    platform::Command seed;
    seed.argv = {(testing::vexa_binary().parent_path() / "seed_session").string(),
                 (home / "user" / ".vexa" / "workspaces" / talk.workspace_id).string(), talk.session_id,
                 std::to_string(history)};
    seed.stdout_mode = platform::Stdio::null;
    auto p = platform::spawn(seed);
    if (!p || !p->wait_blocking().success()) die("seeding failed");
  }
  auto t0 = Clock::now();
  auto v = start(home);
  for (int i = 0; i < 8; ++i) {
    auto run = testing::send_and_wait(*v, talk, "turn " + std::to_string(i));
    if (!run || (*run)["status"] != "completed") die("turn failed: " + (run ? run->dump() : run.error().text));
  }
  if (!testing::call_ok(*v, "assistant_load_session_messages_page", {{"request", {{"sessionId", talk.session_id}}}}))
    die("page failed");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return measure(*v, ms);
}

void row(const char* what, const Figures& f, const Figures& base) {
  std::printf("%-46s %8.1f MiB (%+7.1f)  %6zu fds (%+6ld)  %8.0f ms\n", what, f.rss_kib / 1024.0,
              (f.rss_kib - base.rss_kib) / 1024.0, f.fds, static_cast<long>(f.fds) - static_cast<long>(base.fds),
              f.start_ms);
}

}  // namespace

int run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool quick = mode == "--quick" || bench::once();
  const bool only_workspaces = mode == "--workspaces";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const std::string soft = "-Sn 1024";
  std::printf(
      "open-file limit here: soft %llu, hard %llu; workspaces run with soft 1024; "
      "figures read %lld s after the answer\n",
      static_cast<unsigned long long>(lim.rlim_cur), static_cast<unsigned long long>(lim.rlim_max),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSettle).count()));
  std::printf("%-46s %23s  %18s  %11s\n", "", "resident (vs empty)", "descriptors", "to answer");

  Figures base = empty_app(soft);
  row("empty app (its Default workspace)", base, base);
  std::vector<int> sizes = quick ? std::vector<int>{100} : std::vector<int>{100, 1000, 2000};
  if (only_workspaces) sizes = {1000};
  for (int n : sizes) {
    Figures f = workspaces(n, soft);
    row((std::to_string(n) + " workspaces").c_str(), f, base);
    if (n == 1000)
      std::printf(
          "1000 workspaces: first answer %.0f ms (goal <= 1000 ms), %+.1f MiB (goal <= +60 MiB), "
          "%+ld descriptors beside the empty app (goal: 0, idle workspaces hold none)\n",
          f.start_ms, (f.rss_kib - base.rss_kib) / 1024.0, static_cast<long>(f.fds) - static_cast<long>(base.fds));
    if (n == 1000)
      std::printf(
          "1000 workspaces, asked again after the idle close: %.0f ms, %+ld descriptors right after it "
          "(goal: 0, no database opened again)\n",
          f.again_ms, static_cast<long>(f.again_fds) - static_cast<long>(base.fds));
    if (n == 2000) std::printf("2000 workspaces, soft limit 1024: %zu listed (goal: all 2000)\n", f.listed);
  }
  if (only_workspaces) return 0;
  if (!quick) {
    Figures f = workspaces(2000, "-n 1024");
    row("2000 workspaces, hard limit 1024", f, base);
    std::printf("2000 workspaces, hard limit 1024: %zu listed (goal: all 2000)\n", f.listed);
  }

  auto server = testing::ModelServer::start();
  if (!server) die(server.error().text);
  const int history = quick ? 2'000 : 10'000;
  Figures empty_session = session(*server, 0);
  Figures long_session = session(*server, history);
  row("empty session, 8 turns, first page", empty_session, base);
  row((std::to_string(history) + "-message session, 8 turns, first page").c_str(), long_session, base);
  std::printf("long session vs empty session: %+.1f MiB resident (goal: within 10 MiB)\n",
              (long_session.rss_kib - empty_session.rss_kib) / 1024.0);
  return 0;
}

int main(int argc, char** argv) {
  bench::stop_children_on_signal();
  try {
    return run(argc, argv);
  } catch (const Stopped& s) {
    std::fprintf(stderr, "%s\n", s.what.c_str());
    return 1;
  }
}
