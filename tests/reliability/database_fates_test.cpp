// A workspace's database meets a fate while a run is under way in it: its folder moved to
// the trash and back, deleted and restored from a copy, its file replaced by a copy
// (`VACUUM INTO` then a rename over it, as sync tools do) or rolled back in place to an
// older backup (what `.restore` does). Whatever the moment (mid-reply with the model
// silent past the database's idle period, mid-reply streaming, a card waiting, a scheduled
// run), the page hears the run's end once, the database at the workspace's place holds it
// ended with the reason it failed for, the next message is answered, and what a reloaded
// page reads says the same.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attack_agents.hpp"
#include "db/connection.hpp"
#include "support/conversation.hpp"
#include "support/headless_with_model.hpp"
#include "support/reliability_report.hpp"
#include "support/scripted_turns.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace database_fates_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path db_at(const fs::path& root) { return root / ".vexa" / "data.sqlite"; }

// The file a path names.
std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Whether `pid` has a descriptor open on the file `witness` names.
bool holds_file(pid_t pid, const fs::path& witness) {
  auto wanted = file_id(witness);
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec))
    if (wanted && file_id(fd.path()) == wanted) return true;
  return false;
}

// A connection of the test's own on a database file, waiting out the app's locks.
db::Connection open_file(const fs::path& file, bool read_only) {
  auto c = db::Connection::open(file, {.read_only = read_only, .create = false});
  EXPECT_TRUE(c) << file << ": " << c.error();
  if (!c) throw std::runtime_error(c.error().text);
  c->set_busy_timeout(10'000);
  return std::move(*c);
}

// The stored run at the workspace's place: "absent", or its status and error.
struct StoredRun {
  std::string status = "absent";
  std::string error;
};
StoredRun stored_run(const fs::path& root, const std::string& run_id) {
  StoredRun out;
  if (!fs::exists(db_at(root))) return {"no database", {}};
  auto c = open_file(db_at(root), true);
  auto st = c.prepare("SELECT status, COALESCE(error, '') FROM assistant_runs WHERE id = ?");
  if (!st) return {"unreadable: " + st.error().text, {}};
  st->bind(1, run_id);
  auto row = st->step();
  if (!row) return {"unreadable: " + row.error().text, {}};
  if (!*row) return out;
  out.status = json::parse(*st->row().text(0)).get<std::string>();
  out.error = *st->row().text(1);
  return out;
}

bool active(const std::string& status) {
  return status == "queued" || status == "running" || status == "waiting_for_tool";
}

// `VACUUM INTO` a new file, then that file renamed over the database.
void replace_by_copy(const fs::path& root) {
  fs::path copy = root / ".vexa" / "copy.sqlite";
  {
    auto c = open_file(db_at(root), false);
    auto st = c.exec(fmt::format("VACUUM INTO '{}'", copy.string()));
    ASSERT_TRUE(st) << st.error();
  }
  fs::rename(copy, db_at(root));
}

// The backup put back into the database in place, as the shell's `.restore` does.
void restore_in_place(const fs::path& root, const fs::path& backup) {
  auto into = open_file(db_at(root), false);
  auto from = open_file(backup, true);
  sqlite3_backup* b = sqlite3_backup_init(into.handle(), "main", from.handle(), "main");
  ASSERT_NE(b, nullptr) << sqlite3_errmsg(into.handle());
  int rc = SQLITE_OK;
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(10);
  sqlite3_backup_finish(b);
  ASSERT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(into.handle());
}

// What the database's folder meets, and what brings it back.
struct Fate {
  const char* name;
  enum Kind { Trash, Deleted, Replaced, RolledBack } kind;
};
constexpr Fate kFates[] = {{"moved to the trash and back", Fate::Trash},
                           {"deleted and restored from a copy", Fate::Deleted},
                           {"replaced by a copy of its file", Fate::Replaced},
                           {"rolled back to an older backup", Fate::RolledBack}};

enum class Moment { Silent, Streaming, Card, Scheduled };
const char* name_of(Moment m) {
  switch (m) {
    case Moment::Silent: return "mid-reply with the model silent";
    case Moment::Streaming: return "mid-reply streaming";
    case Moment::Card: return "with a card waiting";
    case Moment::Scheduled: return "during a scheduled run";
  }
  return "";
}

struct Place {
  const Fate* fate = nullptr;
  std::string tag, route, connection, workspace, session;
  std::string run, run_session, pending;
  fs::path root, aside, backup, witness;
};

// Every fate of `fates` at once, one workspace each, its work under way at `moment`.
void live_through(Moment moment, std::vector<const Fate*> fates) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path workspaces = home / "user" / ".vexa" / "workspaces";
  testing::HeadlessWithModel app;
  // The databases' idle period short, so that a model silent past it is seconds, not minutes.
  std::vector<std::pair<std::string, std::string>> env;
  if (moment == Moment::Silent) env.emplace_back("VEXA_DB_IDLE_TIMEOUT_MS", "200");
  auto started = app.start(home, env);
  ASSERT_TRUE(started.empty()) << started;

  std::vector<Place> places;
  for (const Fate* fate_of : fates) {
    const Fate& fate = *fate_of;
    Place p;
    p.fate = &fate;
    p.tag = "f" + std::to_string(places.size());
    p.route = "/" + p.tag + "/v1/chat/completions";
    p.connection = app.call("provider_connection_create", {{"request",
                                                            {{"name", p.tag},
                                                             {"protocolId", "openai"},
                                                             {"providerId", "vllm"},
                                                             {"baseUrl", app.server->url("/" + p.tag + "/v1")},
                                                             {"modelId", "stand-in-model"}}}})["id"];
    p.workspace = app.call("workspace_create", {{"title", p.tag}}).get<std::string>();
    p.root = workspaces / p.workspace;
    p.aside = dir / ("aside-" + p.tag);
    // Its agent on its own connection: a scheduled run takes the agent's.
    auto agent = app.call("workspace_list_agents", {{"workspaceId", p.workspace}})[0];
    agent["providerConnectionIds"] = json::array({p.connection});
    app.call("workspace_update_agent", testing::agent_execution_update(p.workspace, agent, agent["execution"]));
    p.session = app.call("workspace_get_or_create_session", {{"workspaceId", p.workspace}})["session"]["id"];
    std::string first =
        app.call("assistant_send_message",
                 {{"sessionId", p.session}, {"message", "hello"}, {"connectionId", p.connection}})["run"]["id"];
    app.socket->wait_type("run_completed", first);
    // The older backup a rollback puts back: from before the work below.
    if (fate.kind == Fate::RolledBack) {
      p.backup = dir / ("backup-" + p.tag + ".sqlite");
      auto c = open_file(db_at(p.root), false);
      ASSERT_TRUE(c.exec(fmt::format("VACUUM INTO '{}'", p.backup.string())));
    }
    places.push_back(std::move(p));
  }

  // Each workspace's work under way, held where its fate meets it.
  auto reply = [&](const Place& p) {
    json entry{{"route", p.route}, {"hold", p.tag}};
    json items = json::array({{{"text", "Thinking"}}});
    if (moment == Moment::Streaming) {
      // Still streaming once let go: a word every 20 ms for a second.
      for (int i = 0; i < 50; ++i) items.push_back({{"text", " on"}});
      entry["holds"] = {{"1", p.tag}};
      entry["chunk_delay_ms"] = 20;
    } else {
      entry["stall_after"] = 1;
    }
    items.push_back({{"text", " done."}});
    items.push_back({{"finish", "stop"}});
    entry["openai"] = items;
    return entry;
  };
  auto on_route = [](json entry, const Place& p) {
    entry["route"] = p.route;
    return entry;
  };
  for (auto& p : places) {
    p.run_session = p.session;
    switch (moment) {
      case Moment::Silent:
      case Moment::Streaming:
        ASSERT_TRUE(app.server->script(reply(p)));
        p.run = app.call("assistant_send_message",
                         {{"sessionId", p.session}, {"message", "think"}, {"connectionId", p.connection}})["run"]["id"];
        app.socket->wait_type("assistant_delta", p.run);
        break;
      case Moment::Card: {
        ASSERT_TRUE(app.server->script(json::array({on_route(testing::openai_tool_turn({testing::openai_tool_call(
                                                                 "ask", "ask_user", {{"question", "Go on?"}})}),
                                                             p),
                                                    on_route(testing::openai_text_turn("Thanks."), p)})));
        p.run =
            app.call("assistant_send_message",
                     {{"sessionId", p.session}, {"message", "ask me"}, {"connectionId", p.connection}})["run"]["id"];
        auto [at, asked] = app.socket->wait_type("ask_user_requested", p.run);
        p.pending = asked["event"]["payload"].value("pending_id", "");
        break;
      }
      case Moment::Scheduled: {
        ASSERT_TRUE(app.server->script(reply(p)));
        app.call("workspace_set_schedule",
                 {{"workspaceId", p.workspace}, {"kind", {{"type", "interval"}, {"intervalMinutes", 60}}}});
        std::size_t from = app.socket->envelopes().size();
        app.call("workspace_run_now", {{"workspaceId", p.workspace}});
        auto [at, delta] = app.socket->wait_for(
            [&](const json& e) {
              return e["event"]["type"] == "assistant_delta" && e.value("workspaceId", "") == p.workspace;
            },
            "the scheduled run's reply", from);
        p.run = delta.value("runId", "");
        p.run_session = delta.value("sessionId", "");
        break;
      }
    }
  }

  // The fates, every workspace's at once.
  for (auto& p : places) {
    SCOPED_TRACE(p.fate->name);
    // The file the run opened, kept by a link of the test's own to tell its descriptors.
    p.witness = dir / ("witness-" + p.tag);
    fs::create_hard_link(db_at(p.root), p.witness);
    switch (p.fate->kind) {
      case Fate::Trash: fs::rename(p.root, p.aside); break;
      case Fate::Deleted:
        fs::copy(p.root, p.aside, fs::copy_options::recursive);
        fs::remove_all(p.root);
        break;
      case Fate::Replaced: replace_by_copy(p.root); break;
      case Fate::RolledBack: restore_in_place(p.root, p.backup); break;
    }
  }
  // Silent past the idle period: the app has let go of every connection on the files.
  if (moment == Moment::Silent)
    for (auto& p : places)
      EXPECT_TRUE(testing::wait_until([&] { return !holds_file(app.vexa->pid(), p.witness); }))
          << p.fate->name << ": " << app.vexa->log();

  // The work goes on and ends; each run ends on the page.
  for (auto& p : places) {
    if (moment == Moment::Card)
      EXPECT_EQ(app.vexa
                    ->call("assistant_submit_user_input",
                           json{{"request", {{"pendingId", p.pending}, {"answer", "yes"}}}}.dump())
                    .status,
                200);
    else EXPECT_TRUE(app.server->release(p.tag));
  }
  auto is_end = [](const json& e, const std::string& run) {
    std::string t = e["event"]["type"];
    return e.value("runId", "") == run && (t == "run_completed" || t == "run_failed" || t == "run_cancelled");
  };
  for (auto& p : places) {
    SCOPED_TRACE(p.fate->name);
    app.socket->wait_for([&](const json& e) { return is_end(e, p.run); }, std::string("the end of the run ") + p.run);
  }

  // Back where it was.
  for (auto& p : places) {
    switch (p.fate->kind) {
      case Fate::Trash: fs::rename(p.aside, p.root); break;
      case Fate::Deleted: fs::copy(p.aside, p.root, fs::copy_options::recursive); break;
      case Fate::Replaced:
      case Fate::RolledBack: break;
    }
  }

  for (auto& p : places) {
    SCOPED_TRACE(p.fate->name);
    // The database at the workspace's place holds the run ended, with why it failed; a
    // rolled-back one never had it.
    StoredRun stored;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          stored = stored_run(p.root, p.run);
          return stored.status == "absent" ? p.fate->kind == Fate::RolledBack : !active(stored.status);
        },
        std::chrono::seconds(30)))
        << stored.status << " " << stored.error;
    if (stored.status == "failed") {
      EXPECT_EQ(stored.error.find("App restarted"), std::string::npos) << stored.error;
      if (p.fate->kind != Fate::RolledBack)
        EXPECT_NE(stored.error.find("database file"), std::string::npos) << stored.error;
    }

    // A message sent now is answered, in the run's session and in the workspace's.
    for (const auto& session : {p.run_session, p.session}) {
      auto sent =
          app.vexa->call("assistant_send_message",
                         json{{"sessionId", session}, {"message", "back?"}, {"connectionId", p.connection}}.dump());
      ASSERT_EQ(sent.status, 200) << sent.body;
      app.socket->wait_type("run_completed", sent.json()["run"]["id"]);
      if (session == p.session) break;
    }

    // A reload reads what the database holds.
    std::string listed = "absent";
    for (const auto& r : app.call("assistant_list_runs", {{"sessionId", p.run_session}}))
      if (r["id"] == p.run) listed = r["status"];
    EXPECT_EQ(listed, stored.status);
    auto snapshot = app.call("workspace_get_snapshot", {{"workspaceId", p.workspace}});
    for (const auto& r : snapshot.value("runs", json::array()))
      if (r["id"] == p.run) EXPECT_EQ(r["status"], stored.status);
    for (const auto& r : snapshot.value("runs", json::array())) EXPECT_FALSE(active(r["status"])) << r.dump();
  }

  // Told once each.
  for (auto& p : places) {
    std::size_t ends = 0;
    for (const auto& e : app.socket->envelopes()) ends += is_end(e, p.run);
    EXPECT_EQ(ends, 1u) << p.fate->name;
  }
  EXPECT_TRUE(app.vexa->running());
  app.stop();
  std::string met, key;
  for (const auto& p : places) {
    met += (met.empty() ? "" : ", ") + std::string(p.fate->name);
    key += std::to_string(static_cast<int>(p.fate->kind));
  }
  testing::report_summary(fmt::format("database_fates_{}_{}", static_cast<int>(moment), key),
                          fmt::format("runs {} whose database was {}: each end told once, stored with its reason, the "
                                      "next message answered, a reload showing the same",
                                      name_of(moment), met));
}

std::vector<const Fate*> every_fate() {
  std::vector<const Fate*> out;
  for (const Fate& f : kFates) out.push_back(&f);
  return out;
}

TEST(DatabaseFates, MidReplyWithTheModelSilentPastTheIdlePeriod) { live_through(Moment::Silent, every_fate()); }
TEST(DatabaseFates, MidReplyStreaming) { live_through(Moment::Streaming, every_fate()); }
TEST(DatabaseFates, WithACardWaiting) { live_through(Moment::Card, every_fate()); }
// One automation runs at a time in the whole app: a process per fate.
TEST(DatabaseFates, DuringAScheduledRunInTheTrashAndBack) { live_through(Moment::Scheduled, {&kFates[0]}); }
TEST(DatabaseFates, DuringAScheduledRunDeletedAndRestored) { live_through(Moment::Scheduled, {&kFates[1]}); }
TEST(DatabaseFates, DuringAScheduledRunReplacedByACopy) { live_through(Moment::Scheduled, {&kFates[2]}); }
TEST(DatabaseFates, DuringAScheduledRunRolledBack) { live_through(Moment::Scheduled, {&kFates[3]}); }

}  // namespace
}  // namespace database_fates_test
}  // namespace vexa
