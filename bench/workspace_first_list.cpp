// The first answer over many workspaces: from starting the real vexa over 100, 1,000 and
// 5,000 registered workspaces (their databases made by an earlier start, each with its
// workspace session, a few messages and tasks) to its first `workspace_list`, against the
// sqlite3 shell opening the same databases one after the other and printing the same rows
// as JSON, measured in turns in the same run. Also the list asked again right after the
// first one, and once every connection closed when idle.
// Goals: 1,000 workspaces within 1 s and 1.2x the shell; 5,000 within 1.5x the shell.
// Usage: bench_workspace_first_list [rounds] [workspace counts...] (default: 5 100 1000 5000; once: 1 100)
//        bench_workspace_first_list --prepare DIR COUNT (leaves DIR/home and DIR/list.sql, to profile)
// A failed step ends the run through an exception, and a stop signal kills the children,
// so every vexa started is stopped.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "assistant/repository/messages.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "db/open.hpp"
#include "db/transaction.hpp"
#include "support/conversation.hpp"
#include "support/median.hpp"
#include "support/once.hpp"
#include "support/once.hpp"
#include "support/stop_on_signal.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "support/workspaces.hpp"
#include "util/uuid.hpp"

using namespace vexa;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ar = vexa::assistant::records;

namespace {

struct Stopped {
  std::string what;
};

[[noreturn]] void die(const std::string& what) { throw Stopped{what}; }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::unique_ptr<testing::VexaProcess> start(const fs::path& home) {
  auto v = testing::VexaProcess::start(home);
  if (!v) die("vexa: " + v.error().text);
  return std::move(*v);
}

nlohmann::json list(const testing::VexaProcess& v) {
  auto l = testing::call_ok(v, "workspace_list", nlohmann::json::object(), std::chrono::minutes(5));
  if (!l) die("workspace_list: " + l.error().text);
  return *l;
}

// Four messages in the workspace session and three tasks (one blocked, one failed, one done).
void seed(const fs::path& root, const std::string& session_id) {
  auto db = db::open_workspace_db_blocking(root);
  if (!db) die(db.error().text);
  auto st = db->run_blocking([&](db::Connection& c) -> Status {
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(tx.error());
    for (int i = 0; i < 4; ++i) {
      ar::AssistantMessage m;
      m.id = new_uuid();
      m.session_id = session_id;
      m.role = i % 2 ? ar::MessageRole::Assistant : ar::MessageRole::User;
      m.content.push_back(ar::TextPart{"Message " + std::to_string(i) + " about the plan."});
      m.created_at = 1767225600000 + i;
      if (auto s = assistant::repository::store_assistant_message_row(c, m); !s) return s;
    }
    for (int t = 0; t < 3; ++t) {
      std::string status = t == 0 ? "blocked" : t == 1 ? "failed" : "completed";
      if (auto s = c.exec("INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
                          "assigned_agent_definition_id, title, instructions, status, error, created_at, updated_at) "
                          "VALUES ('" +
                          new_uuid() + "', 'a', 'a', 'Task', 'Do it', '" + status + "', 'stopped', 1, " +
                          std::to_string(t) + ")");
          !s)
        return s;
    }
    return tx->commit();
  });
  if (!st) die(st.error().text);
}

// The shell's script: per workspace, the rows the list reads.
void write_shell_script(const fs::path& script, const std::vector<fs::path>& roots) {
  std::ofstream s(script);
  s << ".mode json\n";
  for (const auto& root : roots) bench::write_list_queries(s, db::workspace_db_path(root), false);
  s << ".open :memory:\n";
}

double time_shell(const fs::path& script) {
  auto t0 = Clock::now();
  platform::Command c;
  c.argv = {"sqlite3", "-batch", ":memory:", ".read " + script.string()};
  c.stderr_mode = platform::Stdio::inherit;
  auto p = platform::spawn(c);
  if (!p) die("sqlite3: " + p.error().text);
  int out = p->take_stdout_fd();
  char buf[65536];
  while (::read(out, buf, sizeof buf) > 0) {
  }
  ::close(out);
  auto status = p->wait_blocking();
  double ms = ms_since(t0);
  if (!status.success()) die("sqlite3 failed: " + platform::exit_status_text(status));
  return ms;
}

struct Round {
  double first = 0, again = 0, after_idle = 0, shell = 0;
};

// A home of `n` workspaces as the rounds find it; the shell's script beside it.
void prepare(const fs::path& dir, int n) {
  auto home = dir / "home";
  auto workspaces = home / "user" / ".vexa" / "workspaces";
  std::vector<fs::path> roots;
  for (int i = 0; i < n; ++i) {
    auto id = new_uuid();
    roots.push_back(workspaces / id);
    config::save_workspace_config(
        roots.back(), config::new_workspace_config(id, "Workspace " + std::to_string(i), 1000 + i, new_uuid()));
  }
  std::vector<std::string> sessions;
  {
    auto v = start(home);
    auto l = list(*v);
    if (static_cast<int>(l.size()) < n) die("listed " + std::to_string(l.size()) + " of " + std::to_string(n));
    for (const auto& root : roots) {
      auto s = testing::call_ok(*v, "workspace_get_or_create_session", {{"workspaceId", root.filename().string()}});
      if (!s) die(s.error().text);
      sessions.push_back((*s)["session"]["id"]);
    }
    v->stop();
  }
  for (std::size_t i = 0; i < roots.size(); ++i) seed(roots[i], sessions[i]);
  write_shell_script(dir / "list.sql", roots);
}

void measure(int n, int rounds) {
  testing::TempDir dir;
  prepare(dir.path(), n);
  auto home = dir / "home";
  auto script = dir / "list.sql";
  std::vector<double> first, again, idle, shell;
  for (int r = 0; r < rounds; ++r) {
    shell.push_back(time_shell(script));
    auto t0 = Clock::now();
    auto v = start(home);
    auto l = list(*v);
    first.push_back(ms_since(t0));
    if (static_cast<int>(l.size()) != n) die("listed " + std::to_string(l.size()) + " of " + std::to_string(n));
    t0 = Clock::now();
    list(*v);
    again.push_back(ms_since(t0));
    if (r == 0) {
      // Past the idle period and the sweeps that close what fell due.
      std::this_thread::sleep_for(db::kWorkspaceIdleTimeout + std::chrono::seconds(3));
      t0 = Clock::now();
      list(*v);
      idle.push_back(ms_since(t0));
    }
    v->stop();
  }
  const double f = bench::median(first), s = bench::median(shell);
  std::printf("%5d workspaces: first answer %8.1f ms, sqlite3 shell %8.1f ms, ratio %.2fx", n, f, s, f / s);
  if (n == 1000) std::printf(" (goal: at most 1000 ms and 1.20x)");
  else if (n >= 5000) std::printf(" (goal: at most 1.50x)");
  std::printf("; asked again at once %.1f ms, after the idle close %.1f ms\n", bench::median(again),
              bench::median(idle));
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--prepare") {
    prepare(argv[2], std::atoi(argv[3]));
    return 0;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : bench::rounds(5);
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = bench::sizes<int>({100, 1000, 5000});
  std::printf("medians of %d rounds, vexa and the shell in turns\n", rounds);
  for (int n : sizes) measure(n, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::stop_children_on_signal();
  try {
    return run(argc, argv);
  } catch (const Stopped& s) {
    std::fprintf(stderr, "%s\n", s.what.c_str());
    return 1;
  }
}
