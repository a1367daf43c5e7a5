// `workspace_list` over 200 workspaces and `workspace_get_snapshot` of a workspace whose
// session holds 10,000 messages, each against the sqlite3 shell reading the same rows
// (one process that opens the databases in turn and prints every row as JSON), measured
// in the same run. Prints both times and the ratios (goal: list and snapshot under 2x).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "assistant/repository/messages.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/repository/sessions.hpp"
#include "db/transaction.hpp"
#include "db/workspace_db.hpp"
#include "platform/process.hpp"
#include "support/measure.hpp"
#include "support/once.hpp"
#include "support/test_app.hpp"
#include "support/workspaces.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

using namespace vexa;
using bench::best_of;
using bench::die;
using bench::must;
namespace fs = std::filesystem;
namespace ar = assistant::records;
namespace repo = assistant::repository;
using Clock = std::chrono::steady_clock;

namespace {

// Drops the first and last character, which turns the JSON answer "abc" with its quotes into abc.
// Escapes are not decoded, so it suits only plain strings such as ids. Anything shorter than two
// characters comes back as it is.
std::string unquote(std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

// Returns a copy of the handle made under the shared lock. The lock ends with this function, so
// callers run their queries without holding up the registry.
db::WorkspaceDb db_of(AppState& state, const std::string& id) {
  std::shared_lock lock(state.workspace_registry->lock);
  return *state.workspace_registry->registry.pools.at(id);
}

// `messages` messages of a realistic mix in the workspace session, one run, a few tasks.
void fill(AppState& state, const std::string& id, const std::string& session_id, int messages) {
  // One transaction holds all the rows, so 10,000 messages cost one commit instead of one each.
  // Any failed insert returns before the commit and surfaces at the die below.
  auto r = db_of(state, id).run_blocking([&](db::Connection& c) -> Result<bool> {
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(tx.error());
    for (int i = 0; i < messages; ++i) {
      std::vector<ar::ContentPart> content;
      ar::MessageRole role = ar::MessageRole::User;
      // The remainder picks the kind: 0 a user text, 1 an assistant thought with a tool call, 2 an
      // assistant text. With 20 messages that makes 7, 7 and 6.
      switch (i % 3) {
        case 0: content.push_back(ar::TextPart{"Please look at section " + std::to_string(i) + " of the plan."}); break;
        case 1:
          role = ar::MessageRole::Assistant;
          content.push_back(ar::ThinkingPart{"Read the section first.", "sig"});
          content.push_back(ar::ToolUsePart{"tc-" + std::to_string(i), "fs_read", {{"path", "plan.md"}}});
          break;
        default:
          role = ar::MessageRole::Assistant;
          content.push_back(ar::TextPart{"Section " + std::to_string(i) + " lacks an owner for the budget line."});
      }
      if (auto m = repo::insert_assistant_message(c, session_id, role, std::move(content), std::nullopt); !m)
        return fail(m.error());
    }
    repo::NewRun run;
    run.session_id = session_id;
    run.status = ar::RunStatus::Completed;
    run.connection_id = "c";
    run.protocol_id = "openai-compatible";
    run.model_id = "m";
    if (auto r = repo::insert_assistant_run(c, run); !r) return fail(r.error());
    // Task 0 is blocked, 1 failed and 2 to 4 completed. The index is also updated_at, so the
    // newest tasks are completed ones and the failed one is newer than the blocked one.
    for (int t = 0; t < 5; ++t) {
      std::string status = t == 0 ? "blocked" : t == 1 ? "failed" : "completed";
      if (auto st =
              c.exec("INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, "
                     "title, instructions, status, created_at, updated_at) VALUES ('" +
                     new_uuid() + "', 'a', 'a', 'Task', 'Do it', '" + status + "', 1, " + std::to_string(t) + ")");
          !st)
        return fail(st.error());
    }
    if (auto st = tx->commit(); !st) return fail(st.error());
    return true;
  });
  if (!r) die(r.error().text);
}

// Runs the sqlite3 shell on `script` and reads all it prints; the time in ms.
double time_shell(const fs::path& script, std::size_t* bytes) {
  // The clock starts before the spawn, so the shell's own startup counts in its time.
  auto t0 = Clock::now();
  platform::Command c;
  c.argv = {"sqlite3", "-batch", ":memory:", ".read " + script.string()};
  c.stderr_mode = platform::Stdio::inherit;
  auto p = platform::spawn(c);
  if (!p) die("sqlite3: " + p.error().text);
  // The descriptor is taken over from the process object, and this function closes it.
  int out = p->take_stdout_fd();
  char buf[65536];
  std::size_t n = 0;
  // Reads until end of file before waiting for the exit. In the other order the shell would block
  // on a full pipe once its output outgrew the buffer, and the wait would never return.
  for (ssize_t k; (k = ::read(out, buf, sizeof buf)) > 0;) n += static_cast<std::size_t>(k);
  ::close(out);
  auto status = p->wait_blocking();
  // Taken after the exit, so opening the databases, running the queries and passing on all the
  // output are inside the time.
  auto t1 = Clock::now();
  if (!status.success()) die("sqlite3 failed: " + platform::exit_status_text(status));
  // The count is optional: a null pointer means the caller wants only the time.
  if (bytes) *bytes = n;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main() {
  ::setenv("SPDLOG_LEVEL", "warn", 0);
  log::install();
  testing::TestApp app;
  fs::path dir = bench::keep_workspaces_apart(app);

  std::vector<std::string> ids;
  // The first workspace gets 10,000 messages and the other 199 get 20 each, 13,980 in all. It
  // serves the snapshot and is also one of the 200 in the list.
  for (int i = 0; i < 200; ++i) {
    std::string id = unquote(must(app.call("workspace_create")));
    // The call yields the session whose id fill needs for its messages and its run.
    auto session =
        nlohmann::json::parse(must(app.call("workspace_get_or_create_session", R"({"workspaceId":")" + id + R"("})")));
    fill(app.state(), id, session["session"]["id"], i == 0 ? 10'000 : 20);
    ids.push_back(id);
  }
  const std::string big = ids.front();

  // The same rows through the shell: per workspace the sessions, the session's message
  // count, the task counters and the latest attention task; for the snapshot the session,
  // its runs, messages, tool calls, queue and the latest tasks.
  fs::path list_sql = app.dir() / "list.sql", snap_sql = app.dir() / "snapshot.sql";
  {
    // The inner block closes the stream, so the script is flushed to disk before a shell reads it.
    std::ofstream s(list_sql);
    s << ".mode json\n";
    for (const auto& id : ids) {
      bench::write_list_queries(s, dir / id / ".vexa/data.sqlite", true);
    }
  }
  {
    std::ofstream s(snap_sql);
    // One database is opened read-only here, while the list script goes through all 200.
    s << ".mode json\n.open --readonly " << (dir / big / ".vexa/data.sqlite").string() << "\n"
      << "SELECT id, kind, title, context_json, created_at, updated_at FROM assistant_sessions;\n"
      << "SELECT * FROM assistant_runs ORDER BY started_at DESC;\n"
      << "SELECT id, session_id, role, content_json, provider_metadata_json, created_at FROM assistant_messages "
         "ORDER BY created_at, rowid;\n"
      << "SELECT * FROM assistant_tool_calls ORDER BY started_at;\n"
      << "SELECT message_id FROM assistant_message_queue WHERE status = 'pending' ORDER BY queued_at;\n"
      << "SELECT * FROM workspace_tasks ORDER BY updated_at DESC, created_at DESC LIMIT 50;\n";
  }

  const int runs = bench::rounds(7);
  std::size_t list_bytes = 0, snap_bytes = 0, shell_list_bytes = 0, shell_snap_bytes = 0;
  std::string snap_args = R"({"workspaceId":")" + big + R"("})";
  must(app.call("workspace_list"));  // pools are open from creation; warm the caches once
  // The lambda also keeps the length of the answer. Each run overwrites it, so the printed size is
  // that of the last run.
  double list_ms = best_of(runs, [&] { list_bytes = must(app.call("workspace_list")).size(); });
  double snap_ms = best_of(runs, [&] { snap_bytes = must(app.call("workspace_get_snapshot", snap_args)).size(); });
  // Starts far above any real time, so the first round always replaces it. The best round is kept,
  // as best_of does for the commands.
  double shell_list_ms = 1e18, shell_snap_ms = 1e18;
  for (int i = 0; i < runs; ++i) {
    // The two scripts take turns within a round, so a slow spell of the machine is less likely to
    // hit only one of them.
    shell_list_ms = std::min(shell_list_ms, time_shell(list_sql, &shell_list_bytes));
    shell_snap_ms = std::min(shell_snap_ms, time_shell(snap_sql, &shell_snap_bytes));
  }

  // The byte counts show how much each side wrote, and they need not match. The ratio is vexa's
  // time over the shell's: 30 ms against 20 ms prints 1.50x, and below 1 means vexa was faster.
  std::printf(
      "workspace_list, 200 workspaces: vexa %.1f ms (%zu bytes), sqlite3 shell %.1f ms (%zu bytes), ratio %.2fx "
      "(goal < 2x)\n",
      list_ms, list_bytes, shell_list_ms, shell_list_bytes, list_ms / shell_list_ms);
  std::printf(
      "workspace_get_snapshot, 10,000 messages: vexa %.1f ms (%zu bytes), sqlite3 shell %.1f ms (%zu bytes), "
      "ratio %.2fx (goal < 2x)\n",
      snap_ms, snap_bytes, shell_snap_ms, shell_snap_bytes, snap_ms / shell_snap_ms);
  // The goals are only printed: a ratio above 2x still exits with 0.
  return 0;
}
