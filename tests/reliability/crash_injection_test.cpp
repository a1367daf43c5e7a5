// A child `vexa --headless` is killed with SIGKILL at seeded random points of a streaming
// conversation, of queued messages, of configuration saves, of workspace creation, of a
// compaction and of start-up. After each kill the files are checked as they were left,
// then the next start must find every acknowledged message once and no run still active.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/model_server.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace crash_injection_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ModelServer;
using testing::VexaProcess;

// Returns SQLite's verdict on one database file. Any text other than "ok" counts as damage, so
// failures to open or to prepare return their error message through the same string.
std::string integrity_of(const fs::path& db) {
  sqlite3* h = nullptr;
  // Opened for writing because a killed writer can leave a journal or write-ahead log that SQLite
  // has to work into the database on first use, which a read-only handle may be unable to do.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string e = h ? sqlite3_errmsg(h) : "cannot open";
    // A failed open can still hand back a handle, which has to be closed; closing a null one does
    // nothing.
    sqlite3_close(h);
    return e;
  }
  // A sound database gives the single row "ok". Problems come as one row each and are run together
  // here; a first step that fails leaves the string empty, which is not "ok" either.
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  } else {
    out = sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// An empty file gives an empty string, which `json::accept` refuses, so a configuration file cut
// to nothing is reported as half-written.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Holds what outlives a kill: the home folder, the model server and the record of acknowledged
// messages. Only the process behind `vexa_` is replaced from round to round, so each restart is
// checked against the messages of all the rounds before it.
class CrashInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    home_ = dir_.path() / "home";
  }

  // For calls that must succeed, made while the app is expected to be up. Calls racing a kill go
  // to `vexa_->call` directly, since a failed reply there is no finding.
  json call(const std::string& command, const json& body) {
    auto reply = vexa_->call(command, body.dump());
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.json();
  }

  // What a kill may leave: every database must pass its integrity check and every
  // configuration file must be whole JSON. A child the app started (a git clone of a skill
  // source, say) outlives the kill and may still remove its own files during the walk:
  // what is gone by the time it is reached is skipped.
  void check_files_after_kill(int round) {
    walk_files(home_, [&](const fs::path& path) {
      const auto name = path.filename().string();
      if (name == "data.sqlite") {
        auto result = integrity_of(path);
        if (result != "ok")
          findings_.push_back(fmt::format("round {}: {} integrity: {}", round, path.string(), result));
      } else if (name == "config.json") {
        if (!json::accept(read_file(path)))
          findings_.push_back(fmt::format("round {}: half-written {}", round, path.string()));
      }
    });
  }

  static void walk_files(const fs::path& dir, const std::function<void(const fs::path&)>& visit) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      // The type is read without following links, so a link to a folder is neither entered nor
      // visited and cannot lead the walk out of the home or round in a circle.
      std::error_code gone;
      const auto status = it->symlink_status(gone);
      if (gone) continue;
      if (fs::is_directory(status)) walk_files(it->path(), visit);
      else if (fs::is_regular_file(status)) visit(it->path());
    }
  }

  // After the restart: the acknowledged messages are there once each, nothing twice,
  // and no run stays active once the queue left behind has run.
  void check_session_after_restart(int round) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    json runs;
    for (;;) {
      // Messages queued before the kill may still have to run, so the list is polled until no run
      // is in one of the three active states. Running out of time is noted, and the message checks
      // below still take place.
      runs = call("assistant_list_runs", {{"sessionId", session_}});
      bool active = false;
      for (const auto& r : runs) {
        auto s = r.value("status", "");
        active = active || s == "queued" || s == "running" || s == "waiting_for_tool";
      }
      if (!active) break;
      if (std::chrono::steady_clock::now() > deadline) {
        findings_.push_back(fmt::format("round {}: a run is still active 90 s after the restart", round));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto messages = call("assistant_load_session_messages", {{"sessionId", session_}});
    std::map<std::string, int> seen;
    // Messages are counted by their text, which works because the test gives each one a different
    // text, such as "queued 7.2" for the third message of round 7.
    for (const auto& m : messages) {
      if (m.value("role", "") != "user") continue;
      for (const auto& part : m.value("content", json::array()))
        if (part.contains("text")) ++seen[part["text"].get<std::string>()];
    }
    std::lock_guard lock(sent_mutex_);
    // Looking up a text that was never stored adds it with a count of 0, so a lost message is
    // reported as "stored 0 times".
    for (const auto& text : acknowledged_)
      if (seen[text] != 1)
        findings_.push_back(fmt::format("round {}: message {} stored {} times", round, text, seen[text]));
    // This pass also covers messages that were stored but whose acknowledgement never arrived:
    // once is accepted, twice is not.
    for (const auto& [text, n] : seen)
      if (n > 1) findings_.push_back(fmt::format("round {}: message {} doubled", round, text));
  }

  void start() {
    auto started = VexaProcess::start(home_);
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
  }

  // Sends one message; remembers it when the app acknowledged it.
  void send(const std::string& text) {
    auto reply = vexa_->call("assistant_send_message",
                             json{{"sessionId", session_}, {"message", text}, {"connectionId", connection_}}.dump());
    if (reply.status == 200) {
      std::lock_guard lock(sent_mutex_);
      acknowledged_.push_back(text);
    }
  }

  // Scripts a reply lasting about `chunks` times `delay_ms`: 20 chunks at 25 ms take some 500 ms,
  // so a kill drawn from 0 to 600 ms can fall before, within or after the stream.
  static json slow_reply(int chunks, int delay_ms) {
    json parts = json::array();
    for (int i = 0; i < chunks; ++i) parts.push_back({{"text", fmt::format("part {} ", i)}});
    return {{"route", "chat"}, {"openai", parts}, {"chunk_delay_ms", delay_ms}};
  }

  // Members are destroyed in reverse order, so the app's process handle goes before the model
  // server it talks to and the folder it writes in.
  testing::TempDir dir_;
  fs::path home_;
  std::optional<ModelServer> server_;
  std::unique_ptr<VexaProcess> vexa_;
  std::string workspace_, session_, connection_;
  // Guards `acknowledged_`, which `send` appends to from the worker thread in the queued messages
  // rounds.
  std::mutex sent_mutex_;
  std::vector<std::string> acknowledged_;
  std::vector<std::string> findings_;
};

TEST_F(CrashInjection, KilledAtRandomPointsTheAppReopensWhole) {
  const char* seed_env = std::getenv("VEXA_CRASH_SEED");
  // The seed is fixed unless the environment sets one, and the summary prints it so that the same
  // delays can be drawn again.
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 25u;
  const char* rounds_env = std::getenv("VEXA_CRASH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 50;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  start();
  workspace_ = call("workspace_create", json::object()).get<std::string>();
  // The connection points at the model server inside the test process, so it stays valid across
  // every kill of the app.
  connection_ = call("provider_connection_create", {{"request",
                                                     {{"name", "Stand-in"},
                                                      {"protocolId", "openai"},
                                                      {"providerId", "vllm"},
                                                      {"baseUrl", server_->url("/v1")},
                                                      {"modelId", "stand-in-model"}}}})["id"];
  session_ = call("workspace_get_or_create_session", {{"workspaceId", workspace_}})["session"]["id"];
  send("first message");

  static constexpr const char* kKinds[] = {"mid-stream",         "queued messages", "configuration saves",
                                           "workspace creation", "compaction",      "start-up"};
  std::map<std::string, int> per_kind;
  for (int round = 0; round < rounds; ++round) {
    // The kinds take turns, and `kKinds` must keep the order of the switch cases. With 50 rounds
    // the first two kinds get 9 each and the other four 8.
    const int kind = round % 6;
    ++per_kind[kKinds[kind]];
    std::atomic<bool> stop{false};
    std::thread worker;
    // Drawn once in every round, whatever its kind, so a given seed gives round 7 the same delay
    // however many rounds are run.
    const int delay = pick(0, 600);
    switch (kind) {
      case 0:
        ASSERT_TRUE(server_->script(slow_reply(20, 25)));
        send(fmt::format("stream {}", round));
        break;
      case 1:
        ASSERT_TRUE(server_->script(slow_reply(10, 40)));
        // Sends from a second thread so that the kill can land between two messages or inside one.
        // `round` is copied; `stop` is shared and read before each send.
        worker = std::thread([&, round] {
          for (int i = 0; i < 4 && !stop; ++i) send(fmt::format("queued {}.{}", round, i));
        });
        break;
      case 2:
        worker = std::thread([&, round] {
          for (int i = 0; !stop; ++i) {
            vexa_->call("workspace_set_title",
                        json{{"workspaceId", workspace_}, {"title", fmt::format("T{}.{}", round, i)}}.dump());
            vexa_->call("set_system_apps_settings", json{{"settings", {{"editor", fmt::format("ed{}", i)}}}}.dump());
          }
        });
        break;
      case 3:
        worker = std::thread([&] {
          while (!stop) vexa_->call("workspace_create", "{}");
        });
        break;
      case 4:
        worker = std::thread([&] {
          vexa_->call("assistant_compact_session", json{{"sessionId", session_}, {"connectionId", connection_}}.dump());
        });
        break;
      default: break;
    }
    if (kind == 5) {
      // Killed while starting: the previous process is stopped first, then a fresh one is
      // started and killed before or after it is ready.
      vexa_->kill();
      vexa_.reset();
      // Spawned directly on the same home, so that the delay counts from the launch and not from
      // the moment the app is ready.
      platform::Command c;
      c.argv = {testing::vexa_binary().string(), "--headless"};
      c.env = {{"VEXA_HOME", home_.string()},
               {"HOME", (home_ / "user").string()},
               {"XDG_DATA_HOME", (home_ / "xdg").string()},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""},
               {"GIT_ALLOW_PROTOCOL", "file"}};
      c.stdout_mode = platform::Stdio::null;
      c.stderr_mode = platform::Stdio::null;
      auto child = platform::spawn(c);
      ASSERT_TRUE(child) << child.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      child->signal(SIGKILL);
      // Waits until the child is really gone, so that it no longer writes to the files about to be
      // checked.
      child->wait_blocking();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      vexa_->kill();
    }
    // Set only after the kill, so the worker is still busy when the process dies. It must be
    // joined before `vexa_` is reset, because it calls through that pointer.
    stop = true;
    if (worker.joinable()) worker.join();
    vexa_.reset();

    // Comes before the restart, since a running app would write to the same files and could hide
    // what the kill left.
    check_files_after_kill(round);
    start();
    check_session_after_restart(round);
    // All rounds share one home, so damage found now would be reported again in each later round.
    if (!findings_.empty()) break;
  }

  std::string kinds;
  for (const auto& [k, n] : per_kind) kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", k, n);
  testing::report_summary("crash_injection",
                          fmt::format("crash rounds {} (seed {}: {}), acknowledged messages {}, findings {}", rounds,
                                      seed, kinds, acknowledged_.size(), findings_.size()));
  for (const auto& f : findings_) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace crash_injection_test
}  // namespace vexa
