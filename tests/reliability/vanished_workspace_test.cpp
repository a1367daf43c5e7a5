// Workspace folders removed, renamed or broken on disk under a running vexa, as a file
// manager does it: the other workspaces' sessions and a Stop in one of them go on working,
// the gone ones are listed without their figures, and each works again once it is back,
// without a restart. And a folder's fates (deleted, restored from a copy, replaced by
// another workspace's copy, swapped with another, a link, a file) at every moment of its
// work: nothing is written anywhere but in the workspace's own file at its place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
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
namespace vanished_workspace_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Whether `pid` has a descriptor open on a file whose path holds `part`.
bool holds_file_named(pid_t pid, const std::string& part) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.native().find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(VanishedWorkspace, OneGoneFromDiskLeavesTheOthersWorkingAndWorksAgainOnceBack) {
  testing::TempDir dir;
  testing::HeadlessWithModel app;
  auto started = app.start(dir / "home");
  ASSERT_TRUE(started.empty()) << started;
  const fs::path workspaces = dir / "home" / "user" / ".vexa" / "workspaces";
  const std::string conn = app.model_connection();

  // Five workspaces with a finished exchange each.
  std::map<std::string, std::string> session_of;
  for (int i = 0; i < 5; ++i) {
    std::string ws = app.call("workspace_create", json::object()).get<std::string>();
    std::string sid = app.call("workspace_get_or_create_session", {{"workspaceId", ws}})["session"]["id"];
    std::string run = app.call("assistant_send_message",
                               {{"sessionId", sid}, {"message", "hello"}, {"connectionId", conn}})["run"]["id"];
    app.socket->wait_type("run_completed", run);
    session_of[ws] = sid;
  }
  // The registry's order is the list's: the first three are searched before the others.
  std::vector<std::string> order;
  for (const auto& item : app.call("workspace_list", json::object()))
    if (session_of.contains(item["id"])) order.push_back(item["id"]);
  ASSERT_EQ(order.size(), 5u);
  const std::string removed = order[0], renamed = order[1], replaced = order[2];
  const std::vector<std::string> others{order[3], order[4]};

  // A reply streaming in one of the others, held after its first words.
  ASSERT_TRUE(app.server->script({{"route", "chat"},
                                  {"openai", {{{"text", "Thinking"}}, {{"text", " it over."}}, {{"finish", "stop"}}}},
                                  {"stall_after", 1},
                                  {"hold", "streaming"}}));
  std::string streaming =
      app.call("assistant_send_message",
               {{"sessionId", session_of[others[0]]}, {"message", "think"}, {"connectionId", conn}})["run"]["id"];
  app.socket->wait_type("assistant_delta", streaming);

  // One folder removed (a copy kept to restore it), one renamed, one whose database is
  // replaced by a folder (the file kept aside).
  const fs::path backup = dir / "backup";
  fs::create_directories(backup);
  fs::copy(workspaces / removed, backup / removed, fs::copy_options::recursive);
  fs::remove_all(workspaces / removed);
  fs::rename(workspaces / renamed, workspaces / (renamed + "-moved"));
  const fs::path broken_db = workspaces / replaced / ".vexa" / "data.sqlite";
  for (const char* suffix : {"", "-wal"})
    if (fs::exists(broken_db.string() + suffix))
      fs::copy_file(broken_db.string() + suffix, backup / (std::string("data.sqlite") + suffix));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(broken_db.string() + suffix);
  fs::create_directory(broken_db);
  // Once vexa has closed the connections it had open on them, nothing of them answers.
  ASSERT_TRUE(testing::wait_until([&] {
    return !holds_file_named(app.vexa->pid(), removed) && !holds_file_named(app.vexa->pid(), renamed) &&
           !holds_file_named(app.vexa->pid(), broken_db.string());
  })) << app.vexa->log();

  for (const auto& ws : others) {
    const std::string& sid = session_of[ws];
    EXPECT_EQ(app.call("assistant_get_session", {{"sessionId", sid}})["id"], sid) << ws;
    EXPECT_FALSE(app.call("assistant_list_runs", {{"sessionId", sid}}).empty()) << ws;
    EXPECT_FALSE(
        app.call("assistant_load_session_messages_page", {{"request", {{"sessionId", sid}}}})["messages"].empty())
        << ws;
  }
  auto sent = app.vexa->call(
      "assistant_send_message",
      json{{"sessionId", session_of[others[1]]}, {"message", "still here?"}, {"connectionId", conn}}.dump());
  EXPECT_EQ(sent.status, 200) << sent.body;
  if (sent.status == 200) app.socket->wait_type("run_completed", sent.json()["run"]["id"]);
  // Stop of the reply streaming in another workspace.
  auto stopped = app.vexa->call("assistant_cancel_run", json{{"runId", streaming}}.dump());
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  if (stopped.status == 200) app.socket->wait_type("run_cancelled", streaming);

  // Listed still, without their figures; their sessions are not found; nothing is made again.
  std::map<std::string, json> listed;
  for (const auto& item : app.call("workspace_list", json::object())) listed[item["id"]] = item;
  for (const auto& ws : {removed, renamed, replaced}) {
    ASSERT_TRUE(listed.contains(ws)) << ws;
    EXPECT_EQ(listed[ws]["messageCount"], 0) << listed[ws].dump();
    EXPECT_TRUE(app.call("assistant_get_session", {{"sessionId", session_of[ws]}}).is_null()) << ws;
  }
  for (const auto& ws : others) EXPECT_GT(listed[ws]["messageCount"].get<int>(), 0) << listed[ws].dump();
  EXPECT_FALSE(fs::exists(workspaces / removed));
  EXPECT_FALSE(fs::exists(workspaces / renamed));
  EXPECT_TRUE(fs::is_directory(broken_db));

  // Back: renamed back, restored from the copy, the database file put back.
  fs::rename(workspaces / (renamed + "-moved"), workspaces / renamed);
  fs::copy(backup / removed, workspaces / removed, fs::copy_options::recursive);
  fs::remove(broken_db);
  for (const char* suffix : {"", "-wal"})
    if (fs::exists(backup / (std::string("data.sqlite") + suffix)))
      fs::copy_file(backup / (std::string("data.sqlite") + suffix), broken_db.string() + suffix);
  for (const auto& ws : {removed, renamed, replaced}) {
    const std::string& sid = session_of[ws];
    EXPECT_EQ(app.call("assistant_get_session", {{"sessionId", sid}})["id"], sid) << ws;
    std::string run = app.call("assistant_send_message",
                               {{"sessionId", sid}, {"message", "back"}, {"connectionId", conn}})["run"]["id"];
    app.socket->wait_type("run_completed", run);
  }
  listed.clear();
  for (const auto& item : app.call("workspace_list", json::object())) listed[item["id"]] = item;
  for (const auto& ws : {removed, renamed, replaced}) EXPECT_GT(listed[ws]["messageCount"].get<int>(), 0) << ws;
  EXPECT_TRUE(app.vexa->running());
  app.stop();
  testing::report_summary("vanished_workspace",
                          "workspace folders removed, renamed and with their database replaced by a folder under a "
                          "running vexa: the others' session calls and Stop worked, the gone ones were listed without "
                          "figures and worked again once back");
}

// ---------------------------------------------------------------- a folder's fates

// What a database file holds, read beside the app: its runs with their status and its
// messages with the length of their content, so that any write shows. A file no longer at
// its place (kept by a hard link) is read from a copy of it and its WAL.
std::string rows_of(const fs::path& file, bool from_copy = false) {
  testing::TempDir scratch;
  fs::path path = file;
  if (from_copy) {
    path = scratch / "data.sqlite";
    fs::copy_file(file, path);
    if (fs::exists(file.string() + "-wal")) fs::copy_file(file.string() + "-wal", path.string() + "-wal");
  }
  auto c = db::Connection::open(path, {.read_only = !from_copy, .create = false});
  if (!c) return "unreadable: " + c.error().text;
  // The app may be writing this file meanwhile: a reader waits out its lock as the app's do.
  c->set_busy_timeout(10'000);
  std::string out;
  for (const char* sql : {"SELECT id || ':' || status FROM assistant_runs ORDER BY id",
                          "SELECT id || ':' || length(content_json) FROM assistant_messages ORDER BY id"}) {
    auto st = c->prepare(sql);
    if (!st) return "unreadable: " + st.error().text;
    for (auto more = st->step(); more && *more; more = st->step()) out += std::string(*st->row().text(0)) + ";";
    out += "|";
  }
  return out;
}

std::size_t messages_in(const fs::path& file) {
  auto rows = rows_of(file);
  auto from = rows.find('|');
  return from == std::string::npos ? 0 : std::count(rows.begin() + from, rows.end(), ';');
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path db_at(const fs::path& root) { return root / ".vexa" / "data.sqlite"; }
fs::path config_at(const fs::path& root) { return root / ".vexa" / "config.json"; }

// The moments of a workspace's work at which its folder meets its fate.
enum class Moment { Rest, Reply, Tool, Card, Scheduled };
constexpr Moment kMoments[] = {Moment::Rest, Moment::Reply, Moment::Tool, Moment::Card, Moment::Scheduled};
const char* name_of(Moment m) {
  switch (m) {
    case Moment::Rest: return "at rest";
    case Moment::Reply: return "mid-reply";
    case Moment::Tool: return "mid-tool call";
    case Moment::Card: return "with a card waiting";
    case Moment::Scheduled: return "during a scheduled run";
  }
  return "";
}

// X is the workspace that meets the fate, Y another workspace (its partner), aside a place
// of the test's own.
struct Folders {
  fs::path x, y, aside;
};
struct Fate {
  const char* name;
  std::function<void(const Folders&)> apply, undo;
  enum Holds { Nothing, Itself, Another } holds;  // what X's place holds meanwhile
  bool swapped = false;                           // Y's folder is at X's place, X's at Y's
};

const Fate kFates[] = {
    {"deleted",
     [](const Folders& f) {
       fs::copy(f.x, f.aside, fs::copy_options::recursive);
       fs::remove_all(f.x);
     },
     [](const Folders& f) { fs::rename(f.aside, f.x); }, Fate::Nothing},
    {"restored from a copy",
     [](const Folders& f) {
       fs::copy(f.x, f.aside, fs::copy_options::recursive);
       fs::remove_all(f.x);
       fs::rename(f.aside, f.x);
     },
     [](const Folders&) {}, Fate::Itself},
    {"replaced by another workspace's copy",
     [](const Folders& f) {
       fs::rename(f.x, f.aside);
       fs::copy(f.y, f.x, fs::copy_options::recursive);
     },
     [](const Folders& f) {
       fs::remove_all(f.x);
       fs::rename(f.aside, f.x);
     },
     Fate::Another},
    {"swapped with another",
     [](const Folders& f) {
       fs::rename(f.x, f.aside);
       fs::rename(f.y, f.x);
       fs::rename(f.aside, f.y);
     },
     [](const Folders& f) {
       fs::rename(f.x, f.aside);
       fs::rename(f.y, f.x);
       fs::rename(f.aside, f.y);
     },
     Fate::Another, true},
    {"a link to another workspace",
     [](const Folders& f) {
       fs::rename(f.x, f.aside);
       fs::create_directory_symlink(f.y, f.x);
     },
     [](const Folders& f) {
       fs::remove(f.x);
       fs::rename(f.aside, f.x);
     },
     Fate::Another},
    {"a file",
     [](const Folders& f) {
       fs::rename(f.x, f.aside);
       std::ofstream(f.x) << "not a folder";
     },
     [](const Folders& f) {
       fs::remove(f.x);
       fs::rename(f.aside, f.x);
     },
     Fate::Nothing},
};

bool ended(const json& status) { return status != "queued" && status != "running" && status != "waiting_for_tool"; }

// One workspace per moment meets `fate` with its work under way: its runs settle, nothing
// lands in a file that is not at its place nor in another workspace, it answers once it is
// back, and a restart lists what is there.
void live_through(const Fate& fate) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path workspaces = home / "user" / ".vexa" / "workspaces";
  testing::HeadlessWithModel app;
  auto started = app.start(home);
  ASSERT_TRUE(started.empty()) << started;
  fs::create_directories(dir / "aside");

  struct Place {
    Moment moment;
    std::string tag, route, connection;
    std::string x, y, session, y_session;
    std::string run, run_session, pending;  // the work under way, its session, its card
    Folders folders;
    fs::path witness;  // X's database file, kept by a hard link
    std::string witness_rows, y_rows, y_config;
  };
  std::vector<Place> places;
  const std::string plain = app.model_connection();
  for (Moment m : kMoments) {
    Place p;
    p.moment = m;
    p.tag = "m" + std::to_string(places.size());
    // Its own path of the stand-in, so that its scripted replies are its own.
    p.route = "/" + p.tag + "/v1/chat/completions";
    p.connection = app.call("provider_connection_create", {{"request",
                                                            {{"name", p.tag},
                                                             {"protocolId", "openai"},
                                                             {"providerId", "vllm"},
                                                             {"baseUrl", app.server->url("/" + p.tag + "/v1")},
                                                             {"modelId", "stand-in-model"}}}})["id"];
    p.x = app.call("workspace_create", {{"title", "X " + p.tag}}).get<std::string>();
    p.y = app.call("workspace_create", {{"title", "Y " + p.tag}}).get<std::string>();
    p.folders = {workspaces / p.x, workspaces / p.y, dir / "aside" / p.tag};
    // X's agent on its own connection (a scheduled run takes the agent's), allowed to sleep.
    auto agent = app.call("workspace_list_agents", {{"workspaceId", p.x}})[0];
    json execution = agent["execution"];
    execution["shell"]["allowedCommandPrefixes"].push_back("sleep");
    agent["providerConnectionIds"] = json::array({p.connection});
    app.call("workspace_update_agent", testing::agent_execution_update(p.x, agent, execution));
    for (auto [ws, session, conn] : {std::tuple{p.x, &p.session, p.connection}, std::tuple{p.y, &p.y_session, plain}}) {
      *session = app.call("workspace_get_or_create_session", {{"workspaceId", ws}})["session"]["id"];
      std::string run = app.call("assistant_send_message",
                                 {{"sessionId", *session}, {"message", "hello"}, {"connectionId", conn}})["run"]["id"];
      app.socket->wait_type("run_completed", run);
    }
    places.push_back(std::move(p));
  }

  // Each X's work under way, held where the fate is to meet it.
  auto held_reply = [](const Place& p) {
    return json{{"route", p.route},
                {"openai", {{{"text", "Thinking"}}, {{"text", " it over."}}, {{"finish", "stop"}}}},
                {"stall_after", 1},
                {"hold", p.tag}};
  };
  auto on_route = [](json entry, const Place& p) {
    entry["route"] = p.route;
    return entry;
  };
  auto send = [&](const Place& p, const std::string& text) {
    return app
        .call("assistant_send_message",
              {{"sessionId", p.session}, {"message", text}, {"connectionId", p.connection}})["run"]["id"]
        .get<std::string>();
  };
  for (auto& p : places) {
    switch (p.moment) {
      case Moment::Rest: break;
      case Moment::Reply:
        ASSERT_TRUE(app.server->script(held_reply(p)));
        p.run = send(p, "think");
        app.socket->wait_type("assistant_delta", p.run);
        break;
      case Moment::Tool:
        ASSERT_TRUE(app.server->script(json::array({on_route(testing::openai_tool_turn({testing::openai_tool_call(
                                                                 "nap", "bash_exec", {{"command", "sleep 2"}})}),
                                                             p),
                                                    on_route(testing::openai_text_turn("Slept."), p)})));
        p.run = send(p, "nap");
        app.socket->wait_type("tool_call_started", p.run);
        break;
      case Moment::Card: {
        ASSERT_TRUE(app.server->script(json::array({on_route(testing::openai_tool_turn({testing::openai_tool_call(
                                                                 "ask", "ask_user", {{"question", "Go on?"}})}),
                                                             p),
                                                    on_route(testing::openai_text_turn("Thanks."), p)})));
        p.run = send(p, "ask me");
        auto [at, asked] = app.socket->wait_type("ask_user_requested", p.run);
        p.pending = asked["event"]["payload"].value("pending_id", "");
        break;
      }
      case Moment::Scheduled: {
        ASSERT_TRUE(app.server->script(held_reply(p)));
        app.call("workspace_set_schedule",
                 {{"workspaceId", p.x}, {"kind", {{"type", "interval"}, {"intervalMinutes", 60}}}});
        std::size_t from = app.socket->envelopes().size();
        app.call("workspace_run_now", {{"workspaceId", p.x}});
        auto [at, delta] = app.socket->wait_for(
            [&](const json& e) { return e["event"]["type"] == "assistant_delta" && e.value("workspaceId", "") == p.x; },
            "the scheduled run's reply", from);
        p.run = delta.value("runId", "");
        p.run_session = delta.value("sessionId", "");
        break;
      }
    }
    if (p.run_session.empty()) p.run_session = p.session;
  }

  // The fate, for every X at once.
  for (auto& p : places) {
    SCOPED_TRACE(name_of(p.moment));
    p.witness = dir / ("witness-" + p.tag + ".sqlite");
    fs::create_hard_link(db_at(p.folders.x), p.witness);
    if (fs::exists(db_at(p.folders.x).string() + "-wal"))
      fs::create_hard_link(db_at(p.folders.x).string() + "-wal", p.witness.string() + "-wal");
    p.y_rows = rows_of(db_at(p.folders.y));
    p.y_config = file_text(config_at(p.folders.y));
    fate.apply(p.folders);
    p.witness_rows = rows_of(p.witness, true);
  }
  // The work goes on and ends.
  for (auto& p : places) {
    if (p.moment == Moment::Reply || p.moment == Moment::Scheduled) EXPECT_TRUE(app.server->release(p.tag));
    if (p.moment == Moment::Card)
      EXPECT_EQ(app.vexa
                    ->call("assistant_submit_user_input",
                           json{{"request", {{"pendingId", p.pending}, {"answer", "yes"}}}}.dump())
                    .status,
                200);
  }
  // Each run ends on the page, its ending stored or, when its file went, kept to be stored.
  for (auto& p : places) {
    if (p.run.empty()) continue;
    SCOPED_TRACE(name_of(p.moment));
    app.socket->wait_for(
        [&](const json& e) {
          std::string t = e["event"]["type"];
          return e.value("runId", "") == p.run && (t == "run_completed" || t == "run_failed" || t == "run_cancelled");
        },
        "the end of the run");
  }

  // Meanwhile: nothing written in X's file away from its place, nor in the other workspace.
  std::map<std::string, json> listed;
  auto list = [&] {
    listed.clear();
    for (const auto& item : app.call("workspace_list", json::object())) listed[item["id"]] = item;
  };
  list();
  // The session list reads each workspace's own file at its place only: none of X's
  // sessions unless X is there, and another's never twice.
  std::map<std::string, int> sessions;
  for (const auto& s : app.call("assistant_list_sessions", json::object())) ++sessions[s["id"]];
  for (auto& p : places) {
    SCOPED_TRACE(name_of(p.moment));
    EXPECT_EQ(sessions[p.session], fate.holds == Fate::Itself ? 1 : 0);
    EXPECT_EQ(sessions[p.y_session], fate.swapped ? 0 : 1);
    auto snapshot = app.vexa->call("workspace_get_snapshot", json{{"workspaceId", p.x}}.dump());
    if (fate.holds == Fate::Itself) EXPECT_EQ(snapshot.status, 200) << snapshot.body;
    else EXPECT_NE(snapshot.status, 200) << "X shown with what is not X's: " << snapshot.body.substr(0, 300);
  }
  for (auto& p : places) {
    SCOPED_TRACE(name_of(p.moment));
    EXPECT_EQ(rows_of(p.witness, true), p.witness_rows) << "a write landed in a file that is not at its place";
    const fs::path y_now = fate.swapped ? p.folders.x : p.folders.y;
    EXPECT_EQ(rows_of(db_at(y_now)), p.y_rows) << "another workspace's file was written";
    EXPECT_EQ(file_text(config_at(y_now)), p.y_config);
    if (fate.holds == Fate::Another) {
      EXPECT_EQ(rows_of(db_at(p.folders.x)), p.y_rows) << "the file at X's place, another's, was written";
      EXPECT_EQ(file_text(config_at(p.folders.x)), p.y_config);
    }
    ASSERT_TRUE(listed.contains(p.x));
    const json& item = listed[p.x];
    auto renamed = app.vexa->call("workspace_set_title", json{{"workspaceId", p.x}, {"title", "Renamed"}}.dump());
    // Its session is never made in what is at its place (another's database, say).
    auto made = app.vexa->call("workspace_get_or_create_session", json{{"workspaceId", p.x}}.dump());
    EXPECT_EQ(made.status == 200, fate.holds == Fate::Itself) << made.body.substr(0, 300);
    if (made.status == 200) EXPECT_EQ(made.json()["session"]["id"], p.session);
    std::size_t before = messages_in(db_at(p.folders.x));
    auto sent = app.vexa->call(
        "assistant_send_message",
        json{{"sessionId", p.session}, {"message", "still there?"}, {"connectionId", p.connection}}.dump());
    switch (fate.holds) {
      case Fate::Itself: {
        EXPECT_FALSE(item.contains("broken")) << item.dump();
        EXPECT_EQ(renamed.status, 200) << renamed.body;
        ASSERT_EQ(sent.status, 200) << sent.body;
        app.socket->wait_type("run_completed", sent.json()["run"]["id"]);
        EXPECT_GE(messages_in(db_at(p.folders.x)), before + 2) << "the answer is in the file at its place";
        break;
      }
      case Fate::Another:
        ASSERT_TRUE(item.contains("broken")) << item.dump();
        EXPECT_EQ(item["broken"]["kind"], "otherWorkspace");
        EXPECT_EQ(item["broken"]["path"], config_at(p.folders.x).string());
        EXPECT_NE(item["broken"]["error"].get<std::string>().find(p.y), std::string::npos) << item.dump();
        if (fate.swapped) EXPECT_EQ(listed[p.y]["broken"]["kind"], "otherWorkspace") << listed[p.y].dump();
        EXPECT_NE(renamed.status, 200);
        EXPECT_NE(sent.status, 200) << sent.body;
        break;
      case Fate::Nothing:
        EXPECT_FALSE(item.contains("broken")) << item.dump();
        EXPECT_EQ(item["messageCount"], 0) << item.dump();
        EXPECT_NE(renamed.status, 200);
        EXPECT_NE(sent.status, 200) << sent.body;
        break;
    }
  }

  // Back: every session answers, into the file at its place, and every run has settled.
  for (auto& p : places) fate.undo(p.folders);
  for (auto& p : places) {
    SCOPED_TRACE(name_of(p.moment));
    for (const auto& session : {p.session, p.run_session}) {
      std::size_t before = messages_in(db_at(p.folders.x));
      auto sent =
          app.vexa->call("assistant_send_message",
                         json{{"sessionId", session}, {"message", "back?"}, {"connectionId", p.connection}}.dump());
      ASSERT_EQ(sent.status, 200) << sent.body;
      app.socket->wait_type("run_completed", sent.json()["run"]["id"]);
      EXPECT_GE(messages_in(db_at(p.folders.x)), before + 2) << "the message and its answer, at its place";
      json runs;
      EXPECT_TRUE(testing::wait_until(
          [&] {
            runs = app.call("assistant_list_runs", {{"sessionId", session}});
            return std::all_of(runs.begin(), runs.end(), [](const json& r) { return ended(r["status"]); });
          },
          std::chrono::seconds(30)))
          << runs.dump();
    }
    EXPECT_EQ(rows_of(db_at(p.folders.y)), p.y_rows);
  }
  list();
  std::map<std::string, json> before_restart = listed;
  for (auto& p : places) {
    EXPECT_FALSE(listed[p.x].contains("broken")) << listed[p.x].dump();
    EXPECT_GT(listed[p.x]["messageCount"].get<int>(), 0) << listed[p.x].dump();
  }
  EXPECT_TRUE(app.vexa->running());
  app.stop();

  // A restart with the fate in place lists what is there.
  for (auto& p : places) fate.apply(p.folders);
  auto again = testing::VexaProcess::start(home);
  ASSERT_TRUE(again) << again.error();
  listed.clear();
  auto reply = (*again)->call("workspace_list");
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (const auto& item : reply.json()) listed[item["id"]] = item;
  for (auto& p : places) {
    SCOPED_TRACE(name_of(p.moment));
    switch (fate.holds) {
      case Fate::Nothing: EXPECT_FALSE(listed.contains(p.x)); break;
      case Fate::Itself:
        ASSERT_TRUE(listed.contains(p.x));
        EXPECT_EQ(listed[p.x]["messageCount"], before_restart[p.x]["messageCount"]) << "kept over the restart";
        break;
      case Fate::Another:
        ASSERT_TRUE(listed.contains(p.x));
        EXPECT_EQ(listed[p.x]["broken"]["kind"], "otherWorkspace") << listed[p.x].dump();
        break;
    }
    ASSERT_TRUE(listed.contains(p.y));
    EXPECT_EQ(listed[p.y].contains("broken"), fate.swapped) << listed[p.y].dump();
  }
  (*again)->stop();
  testing::report_summary(std::string("workspace_fate_") + fate.name,
                          std::string("workspace folders ") + fate.name +
                              " at rest, mid-reply, mid-tool call, with a card waiting and during a scheduled run: "
                              "nothing written away from its place or in another workspace, every run settled, "
                              "each answered once back, the restart listed what was there");
}

const Fate& fate(std::string_view name) {
  for (const auto& f : kFates)
    if (f.name == name) return f;
  throw std::logic_error("no such fate");
}

TEST(VanishedWorkspace, DeletedAtEveryMoment) { live_through(fate("deleted")); }
TEST(VanishedWorkspace, RestoredFromACopyAtEveryMoment) { live_through(fate("restored from a copy")); }
TEST(VanishedWorkspace, ReplacedByAnotherWorkspacesCopyAtEveryMoment) {
  live_through(fate("replaced by another workspace's copy"));
}
TEST(VanishedWorkspace, SwappedWithAnotherAtEveryMoment) { live_through(fate("swapped with another")); }
TEST(VanishedWorkspace, ALinkToAnotherWorkspaceAtEveryMoment) { live_through(fate("a link to another workspace")); }
TEST(VanishedWorkspace, AFileAtEveryMoment) { live_through(fate("a file")); }

}  // namespace
}  // namespace vanished_workspace_test
}  // namespace vexa
