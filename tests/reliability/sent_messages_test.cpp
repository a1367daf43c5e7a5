// What the user sent is kept, in the order they sent it, whatever else happens, against a
// real `vexa --headless` and the stand-in model on both wires: a message queued behind a
// silent model, or sent during a compaction, outlives a SIGTERM and is answered at the next
// start (a SIGKILL beside it, which kept it already, is the control); a reply is placed
// after the message it answers and before one sent while the model was silent, and the
// follow-up's request ends on the user's turn (a second message sent after the reply is
// the control), under load too; a compaction the user asked for holds neither its session,
// nor its workspace's other sessions and deletion, nor the scheduler, ends at its bound
// when its summary trickles and at once when stopped (a summary that comes at once is the
// control); Stop and SIGTERM pressed at random instants of real runs lose no acknowledged
// message.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attack_agents.hpp"
#include "support/conversation.hpp"
#include "support/event_socket.hpp"
#include "support/model_server.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace sent_messages_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const char* const kWires[] = {"openai", "anthropic"};

std::string route_of(const std::string& protocol, const std::string& tag) {
  return "/" + tag + (protocol == "openai" ? "/v1/chat/completions" : "/v1/messages");
}

// A reply of `text` on the wire, as the stand-in takes it for the connection tagged `tag`.
json reply_entry(const std::string& protocol, const std::string& tag, const std::string& text) {
  if (protocol == "openai")
    return {{"route", route_of(protocol, tag)}, {"openai", {{{"text", text}}, {{"finish", "stop"}}}}};
  return {{"route", route_of(protocol, tag)}, {"anthropic", {"message_start", {{"text", text}}, "message_stop"}}};
}

// A vexa over one home, started again after it stopped, with the stand-in beside it.
struct App {
  testing::TempDir dir;
  fs::path home = dir / "home";
  std::optional<testing::ModelServer> server;
  std::unique_ptr<testing::VexaProcess> vexa;
  std::unique_ptr<testing::EventSocket> socket;
  std::vector<std::pair<std::string, std::string>> env;

  void start() {
    if (!server) {
      auto s = testing::ModelServer::start();
      ASSERT_TRUE(s) << s.error();
      server.emplace(std::move(*s));
    }
    auto v = testing::VexaProcess::start(home, env);
    ASSERT_TRUE(v) << v.error();
    vexa = std::move(*v);
    socket = std::make_unique<testing::EventSocket>(*vexa);
  }
  // Ends it with `sig` (SIGTERM: it shuts down as it does when the user quits); whether it
  // ended as that asks (a SIGTERM that had to be followed by SIGKILL did not).
  bool end_with(int sig) {
    socket.reset();
    auto status = sig == SIGKILL ? vexa->kill() : vexa->stop();
    vexa.reset();
    return sig == SIGKILL ? status.signal == SIGKILL : status.success();
  }

  json call(const std::string& command, const json& body) const {
    auto reply = vexa->call(command, body.dump(), true, {}, 60s);
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body.substr(0, 500);
    return reply.json();
  }
  // A connection to the stand-in on `protocol`, its requests under /<tag>/.
  std::string connection(const std::string& protocol, const std::string& tag) const {
    json request{{"name", tag},
                 {"protocolId", protocol},
                 {"providerId", protocol == "openai" ? "vllm" : "anthropic"},
                 {"baseUrl", server->url("/" + tag + "/v1")},
                 {"modelId", "stand-in-model"}};
    if (protocol == "anthropic") request["apiKey"] = "sk-stand-in";
    return call("provider_connection_create", {{"request", request}})["id"];
  }
  testing::Conversation conversation(const std::string& protocol, const std::string& tag) const {
    testing::Conversation c;
    c.connection_id = connection(protocol, tag);
    c.workspace_id = call("workspace_create", json::object()).get<std::string>();
    c.session_id = call("workspace_get_or_create_session", {{"workspaceId", c.workspace_id}})["session"]["id"];
    return c;
  }
  // Sends `text`; the answer.
  json send(const testing::Conversation& c, const std::string& text) const {
    return call("assistant_send_message",
                {{"sessionId", c.session_id}, {"message", text}, {"connectionId", c.connection_id}});
  }

  // The model requests that came under /<tag>/, in order.
  std::vector<json> requests_of(const std::string& tag) const {
    std::vector<json> out;
    if (auto all = server->requests())
      for (const auto& r : *all)
        if ((r["route"] == "chat" || r["route"] == "messages") && r.value("path", "").starts_with("/" + tag + "/"))
          out.push_back(r);
    return out;
  }
  bool wait_requests(const std::string& tag, std::size_t n) const {
    return testing::wait_until([&] { return requests_of(tag).size() >= n; }, 60s);
  }

  // The session's messages as stored, oldest first: role and text.
  std::vector<std::pair<std::string, std::string>> stored(const testing::Conversation& c) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : call("assistant_load_session_messages", {{"sessionId", c.session_id}})) {
      std::string text;
      for (const auto& part : m.value("content", json::array()))
        if (part.value("type", "") == "text") text += part.value("text", "");
      out.emplace_back(m.value("role", ""), text);
    }
    return out;
  }

  // Until no message waits in the session's queue and no run of it is active (read in that
  // order: a run that takes waiting messages is stored in the same transaction).
  bool settled(const testing::Conversation& c) const {
    return testing::wait_until(
        [&] {
          if (pending(c) != 0) return false;
          for (const auto& r : call("assistant_list_runs", {{"sessionId", c.session_id}})) {
            std::string s = r.value("status", "");
            if (s == "queued" || s == "running" || s == "waiting_for_tool") return false;
          }
          return true;
        },
        90s);
  }
  int pending(const testing::Conversation& c) const {
    fs::path db = home / "user" / ".vexa" / "workspaces" / c.workspace_id / ".vexa" / "data.sqlite";
    sqlite3* h = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 10'000);
      sqlite3_stmt* st = nullptr;
      std::string sql = "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'pending' AND session_id = '" +
                        c.session_id + "'";
      if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
  }
};

int count_of(const std::vector<std::pair<std::string, std::string>>& messages, const std::string& role,
             const std::string& text) {
  int n = 0;
  for (const auto& [r, t] : messages) n += r == role && t == text;
  return n;
}

// The request's messages: role and the text they carry, in order.
std::vector<std::pair<std::string, std::string>> request_turns(const json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : request["json"].value("messages", json::array())) {
    std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    out.emplace_back(m.value("role", ""), text);
  }
  return out;
}

const char* signal_name(int sig) { return sig == SIGKILL ? "SIGKILL" : "SIGTERM"; }

// ------------------------------------------------------------------ quitting

// A reply under way with the model still silent and a second message queued behind it; the
// app is ended, started again, and the queued message is there once and answered.
TEST(KeptAcrossShutdown, AMessageQueuedBehindASilentModelIsAnsweredAtTheNextStart) {
  std::vector<std::string> lines;
  // Whether the shutdown reached a follow-up before the process ended is a matter of
  // instants: SIGTERM is sent three times.
  for (const std::string protocol : kWires)
    for (int sig : {SIGTERM, SIGTERM, SIGTERM, SIGKILL}) {
      SCOPED_TRACE(protocol + ", " + signal_name(sig));
      App app;
      app.start();
      auto c = app.conversation(protocol, "q");
      // The model is silent to the first request until the end, and a while to the next.
      auto silent = reply_entry(protocol, "q", "never heard");
      silent["hold_before"] = "silent";
      auto slow = reply_entry(protocol, "q", "Second answer.");
      slow["delay_ms"] = 1500;
      ASSERT_TRUE(app.server->script(json::array({silent, slow})));
      app.send(c, "first question");
      ASSERT_TRUE(app.wait_requests("q", 1));
      auto queued = app.send(c, "second question");
      EXPECT_TRUE(queued.value("queued", false)) << queued.dump();

      EXPECT_TRUE(app.end_with(sig)) << "it did not end as " << signal_name(sig) << " asks";
      app.start();
      ASSERT_TRUE(app.settled(c)) << app.vexa->log();
      auto messages = app.stored(c);
      EXPECT_EQ(count_of(messages, "user", "first question"), 1);
      EXPECT_EQ(count_of(messages, "user", "second question"), 1) << "the queued message is gone";
      EXPECT_EQ(count_of(messages, "assistant", "Second answer."), 1);
      // Answered at the next start, by a request that ends on it.
      auto requests = app.requests_of("q");
      ASSERT_GE(requests.size(), 2u);
      auto turns = request_turns(requests.back());
      ASSERT_FALSE(turns.empty());
      EXPECT_EQ(turns.back().first, "user");
      EXPECT_NE(turns.back().second.find("second question"), std::string::npos) << requests.back()["json"].dump();
      lines.push_back(fmt::format("{} {}: {} messages kept", protocol, signal_name(sig), messages.size()));
    }
  std::string all;
  for (const auto& l : lines) all += (all.empty() ? "" : "; ") + l;
  testing::report_summary("kept_across_shutdown", "queued behind a silent model: " + all);
}

// A message sent while a compaction the user asked for writes its summary: stored at once,
// and kept and answered across the app's end.
TEST(KeptAcrossShutdown, AMessageSentDuringACompactionIsAnsweredAtTheNextStart) {
  for (const std::string protocol : kWires)
    for (int sig : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(protocol + ", " + signal_name(sig));
      App app;
      app.start();
      auto c = app.conversation(protocol, "k");
      for (const char* text : {"one", "two"}) {
        std::string run = app.send(c, text)["run"]["id"];
        app.socket->wait_type("run_completed", run);
      }
      auto summary = reply_entry(protocol, "k", "A short summary.");
      summary["hold_before"] = "summary";
      ASSERT_TRUE(app.server->script(summary));
      auto compacted = std::async(std::launch::async, [&, vexa = app.vexa.get()] {
        return vexa->call("assistant_compact_session",
                          json{{"sessionId", c.session_id}, {"connectionId", c.connection_id}}.dump(), true, {}, 60s);
      });
      ASSERT_TRUE(app.wait_requests("k", 3));
      auto sent = app.send(c, "during the compaction");
      EXPECT_TRUE(sent.value("queued", false)) << sent.dump();
      EXPECT_FALSE(sent.contains("run")) << sent.dump();

      EXPECT_TRUE(app.end_with(sig));
      compacted.get();
      app.start();
      ASSERT_TRUE(app.settled(c)) << app.vexa->log();
      auto messages = app.stored(c);
      EXPECT_EQ(count_of(messages, "user", "during the compaction"), 1) << "the message sent meanwhile is gone";
      EXPECT_EQ(count_of(messages, "assistant", "Echo: during the compaction"), 1);
    }
  testing::report_summary("kept_across_compaction", "sent during a compaction: kept over SIGTERM and SIGKILL");
}

// ------------------------------------------------------------------ order

// The second message comes while the model is silent (the case) or after the reply (the
// control): either way the transcript reads question, answer, question, answer, and the
// follow-up's request ends on the user's turn.
TEST(ReplyOrder, AReplyComesBeforeAMessageSentWhileTheModelWasSilent) {
  for (const std::string protocol : kWires)
    for (bool silent : {true, false}) {
      SCOPED_TRACE(protocol + (silent ? ", sent while silent" : ", sent after the reply"));
      App app;
      app.start();
      auto c = app.conversation(protocol, "o");
      auto first = reply_entry(protocol, "o", "First answer.");
      if (silent) first["hold_before"] = "first";
      ASSERT_TRUE(app.server->script(first));
      std::string run = app.send(c, "first question")["run"]["id"];
      ASSERT_TRUE(app.wait_requests("o", 1));
      if (!silent) app.socket->wait_type("run_completed", run);
      auto second = app.send(c, "second question");
      EXPECT_EQ(second.value("queued", false), silent) << second.dump();
      if (silent) EXPECT_TRUE(app.server->release("first"));
      ASSERT_TRUE(app.settled(c));

      auto messages = app.stored(c);
      std::vector<std::pair<std::string, std::string>> expected = {{"user", "first question"},
                                                                   {"assistant", "First answer."},
                                                                   {"user", "second question"},
                                                                   {"assistant", "Echo: second question"}};
      EXPECT_EQ(messages, expected);
      auto requests = app.requests_of("o");
      ASSERT_EQ(requests.size(), 2u);
      auto turns = request_turns(requests[1]);
      ASSERT_GE(turns.size(), 3u) << requests[1]["json"].dump();
      EXPECT_EQ(turns.back().first, "user");
      EXPECT_NE(turns.back().second.find("second question"), std::string::npos);
      EXPECT_EQ(turns.back().second.find("first question"), std::string::npos) << requests[1]["json"].dump();
    }
  testing::report_summary("reply_order", "silent model and control, both wires: question, answer, question, answer");
}

// Many conversations at once with a model that answers at once: every follow-up sent right
// behind the first message comes after the first reply.
TEST(ReplyOrder, UnderLoadEveryReplyPrecedesTheMessageThatFollowedIt) {
  constexpr int kConversations = 24;
  App app;
  app.start();
  std::vector<testing::Conversation> conversations;
  for (int i = 0; i < kConversations; ++i) conversations.push_back(app.conversation(kWires[i % 2], "l"));
  std::vector<std::thread> senders;
  for (int i = 0; i < kConversations; ++i)
    senders.emplace_back([&, i] {
      app.send(conversations[i], fmt::format("first {}", i));
      app.send(conversations[i], fmt::format("second {}", i));
    });
  for (auto& t : senders) t.join();
  int out_of_order = 0;
  for (int i = 0; i < kConversations; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(app.settled(conversations[i]));
    auto m = app.stored(conversations[i]);
    std::vector<std::string> roles;
    for (const auto& [role, text] : m) roles.push_back(role);
    // The second message either joined the first's request (sent before it was made) or
    // came after its reply; it never sits between the first and its reply.
    bool joined = roles == std::vector<std::string>{"user", "user", "assistant"};
    bool after = roles == std::vector<std::string>{"user", "assistant", "user", "assistant"};
    if (!joined && !after) ++out_of_order;
    EXPECT_TRUE(joined || after) << ::testing::PrintToString(m);
    if (after) {
      EXPECT_EQ(m[2].second, fmt::format("second {}", i));
      EXPECT_EQ(m[3].second, fmt::format("Echo: second {}", i));
    }
  }
  testing::report_summary("reply_order_load",
                          fmt::format("{} conversations at once, {} out of order", kConversations, out_of_order));
}

// ------------------------------------------------------------------ compaction

json compact_body(const testing::Conversation& c) {
  return {{"sessionId", c.session_id}, {"connectionId", c.connection_id}};
}

// The workspace's agent on `connection`, scheduled: a Run now of it reaches that connection.
void schedule_on(const App& app, const std::string& workspace, const std::string& connection) {
  auto agent = app.call("workspace_list_agents", {{"workspaceId", workspace}})[0];
  agent["providerConnectionIds"] = json::array({connection});
  app.call("workspace_update_agent", testing::agent_execution_update(workspace, agent, agent["execution"]));
  app.call("workspace_set_schedule",
           {{"workspaceId", workspace}, {"kind", {{"type", "interval"}, {"intervalMinutes", 60}}}});
}

// While the summary is held: a message to the session is stored at once and waits, another
// session of the workspace is answered, the workspace's deletion answers at once (refused),
// and with the workspace's schedule due another workspace's Run now reaches the model. The
// summary let go, the waiting message is answered from the compacted history.
TEST(CompactionBound, AHeldCompactionHoldsNoOtherWork) {
  for (const std::string protocol : kWires) {
    SCOPED_TRACE(protocol);
    App app;
    app.start();
    auto c = app.conversation(protocol, "w1");
    testing::Conversation other = c;
    other.connection_id = app.connection(protocol, "w1b");
    other.session_id =
        app.call("assistant_create_session", {{"request", {{"context", {{"workspaceId", c.workspace_id}}}}}})["id"];
    auto elsewhere = app.conversation(protocol, "w2");
    for (const char* text : {"one", "two"}) app.socket->wait_type("run_completed", app.send(c, text)["run"]["id"]);
    schedule_on(app, c.workspace_id, c.connection_id);
    schedule_on(app, elsewhere.workspace_id, elsewhere.connection_id);

    auto summary = reply_entry(protocol, "w1", "Held summary.");
    summary["hold_before"] = "summary";
    ASSERT_TRUE(app.server->script(summary));
    auto compacted = std::async(std::launch::async, [&, vexa = app.vexa.get()] {
      return vexa->call("assistant_compact_session", compact_body(c).dump(), true, {}, 120s);
    });
    ASSERT_TRUE(app.wait_requests("w1", 3));
    EXPECT_TRUE(app.call("assistant_compaction_state", {{"sessionId", c.session_id}})["running"].get<bool>());

    auto sent = app.send(c, "while compacting");
    EXPECT_TRUE(sent.value("queued", false)) << sent.dump();
    app.socket->wait_type("run_completed", app.send(other, "other session")["run"]["id"]);
    auto refused = app.vexa->call("workspace_delete", json{{"workspaceId", c.workspace_id}}.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("being compacted"), std::string::npos) << refused.body;
    app.call("workspace_run_now", {{"workspaceId", c.workspace_id}});
    app.call("workspace_run_now", {{"workspaceId", elsewhere.workspace_id}});
    EXPECT_TRUE(app.wait_requests("w2", 1)) << "another workspace's Run now did not reach the model";
    EXPECT_TRUE(app.call("assistant_compaction_state", {{"sessionId", c.session_id}})["running"].get<bool>());
    EXPECT_EQ(app.requests_of("w1").size(), 3u) << "a run of the compacted session overlapped it";

    EXPECT_TRUE(app.server->release("summary"));
    auto done = compacted.get();
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(done.json().contains("compaction")) << done.body;
    ASSERT_TRUE(app.settled(c));
    auto messages = app.stored(c);
    EXPECT_EQ(count_of(messages, "user", "while compacting"), 1);
    bool answered_from_summary = false;
    for (const auto& r : app.requests_of("w1"))
      if (r["body"].get<std::string>().find("while compacting") != std::string::npos)
        answered_from_summary =
            answered_from_summary || r["body"].get<std::string>().find("Held summary.") != std::string::npos;
    EXPECT_TRUE(answered_from_summary);
  }
  testing::report_summary("compaction_holds_nothing",
                          "held summary, both wires: its session queues, the workspace's other session answers, "
                          "its deletion answers, another workspace's Run now reaches the model");
}

// A summary that trickles (a character now and then, which the stream's own limits take
// for a live model) ends at the compaction's bound; Stop ends one at once; neither stores
// anything, and a message sent meanwhile is answered. The control: a summary that comes at
// once is stored under the same bound.
TEST(CompactionBound, ATricklingSummaryEndsAtTheBoundAndStopEndsOneAtOnce) {
  for (const std::string protocol : kWires) {
    SCOPED_TRACE(protocol);
    App app;
    app.env = {{"VEXA_COMPACTION_LIMIT_MS", "3000"}};
    app.start();
    auto c = app.conversation(protocol, "t");
    for (const char* text : {"one", "two"}) app.socket->wait_type("run_completed", app.send(c, text)["run"]["id"]);

    ASSERT_TRUE(app.server->script(reply_entry(protocol, "t", "A quick summary.")));
    auto quick = app.vexa->call("assistant_compact_session", compact_body(c).dump(), true, {}, 60s);
    ASSERT_EQ(quick.status, 200) << quick.body;
    EXPECT_TRUE(quick.json().contains("compaction"));
    auto before = app.stored(c);

    auto trickle = [&] {
      json items = json::array();
      if (protocol == "anthropic") items.push_back("message_start");
      for (int i = 0; i < 600; ++i) items.push_back({{"text", "."}});
      json entry = reply_entry(protocol, "t", "");
      entry[protocol] = items;
      entry["chunk_delay_ms"] = 100;  // a minute of dots
      return entry;
    };
    ASSERT_TRUE(app.server->script(trickle()));
    auto bounded = app.vexa->call("assistant_compact_session", compact_body(c).dump(), true, {}, 60s);
    EXPECT_EQ(bounded.status, 400) << bounded.body;
    EXPECT_NE(bounded.body.find("took longer than 3 s"), std::string::npos) << bounded.body;
    EXPECT_EQ(app.stored(c), before);

    ASSERT_TRUE(app.server->script(trickle()));
    const std::size_t asked = app.requests_of("t").size();
    auto stopped = std::async(std::launch::async, [&, vexa = app.vexa.get()] {
      return vexa->call("assistant_compact_session", compact_body(c).dump(), true, {}, 60s);
    });
    ASSERT_TRUE(app.wait_requests("t", asked + 1));
    EXPECT_TRUE(app.send(c, "meanwhile").value("queued", false));
    EXPECT_TRUE(app.call("assistant_cancel_compaction", {{"sessionId", c.session_id}}).get<bool>());
    auto answer = stopped.get();
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find("The compaction was stopped"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("\"cancelled\""), std::string::npos) << answer.body;
    app.socket->wait_for(
        [](const json& e) {
          return e["event"]["type"] == "compaction_ended" && e["event"]["payload"]["status"] == "cancelled";
        },
        "the stopped compaction's end");
    ASSERT_TRUE(app.settled(c));
    EXPECT_EQ(count_of(app.stored(c), "assistant", "Echo: meanwhile"), 1);
  }
  testing::report_summary("compaction_bound", "trickling summary ends at a 3 s bound, Stop ends one, both wires");
}

// ------------------------------------------------------------------ Stop and SIGTERM

// Real runs (streaming, silent, with a message queued behind them) stopped at random
// instants by Stop or by SIGTERM: every acknowledged message is stored once, nothing stays
// active, and what was queued is answered.
TEST(StopAtRandom, StopAndSigtermAtRandomInstantsLoseNoAcknowledgedMessage) {
  const char* seed_env = std::getenv("VEXA_STOP_SEED");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 86u;
  const char* rounds_env = std::getenv("VEXA_STOP_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 16;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  App app;
  app.start();
  std::map<std::string, testing::Conversation> by_wire;
  for (const std::string protocol : kWires) by_wire[protocol] = app.conversation(protocol, "r" + protocol);
  std::map<std::string, std::vector<std::string>> acknowledged;
  int stops = 0, terms = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string protocol = kWires[round % 2];
    const auto& c = by_wire[protocol];
    SCOPED_TRACE(fmt::format("round {} ({})", round, protocol));
    json entry = reply_entry(protocol, "r" + protocol, "streamed");
    std::string route = entry["route"];
    if (pick(0, 1)) {
      // Streaming: many small deltas.
      json items = json::array();
      if (protocol == "anthropic") items.push_back("message_start");
      for (int i = 0; i < 40; ++i) items.push_back({{"text", fmt::format("w{} ", i)}});
      if (protocol == "openai") items.push_back({{"finish", "stop"}});
      else items.push_back("message_stop");
      entry[protocol] = items;
      entry["chunk_delay_ms"] = 25;
    } else {
      entry["delay_ms"] = 1500;  // silent before its first byte
    }
    ASSERT_TRUE(app.server->script(entry));
    std::string text = fmt::format("message {}", round);
    auto sent = app.send(c, text);
    acknowledged[protocol].push_back(text);
    std::string run = sent["run"].value("id", "");
    if (pick(0, 2) == 0) {
      std::string behind = fmt::format("queued {}", round);
      app.send(c, behind);
      acknowledged[protocol].push_back(behind);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 1200)));
    if (pick(0, 1)) {
      ++stops;
      if (!run.empty()) app.call("assistant_cancel_run", {{"runId", run}});
    } else {
      ++terms;
      EXPECT_TRUE(app.end_with(SIGTERM));
      app.start();
    }
    for (const auto& [p, conv] : by_wire) ASSERT_TRUE(app.settled(conv)) << app.vexa->log();
  }
  for (const auto& [protocol, texts] : acknowledged) {
    auto messages = app.stored(by_wire[protocol]);
    for (const auto& text : texts) {
      EXPECT_EQ(count_of(messages, "user", text), 1) << protocol << ": " << text;
      // One queued behind a run is never the one that was stopped: it gets its answer.
      if (!text.starts_with("queued")) continue;
      auto at = std::find(messages.begin(), messages.end(), std::pair<std::string, std::string>("user", text));
      EXPECT_TRUE(
          std::any_of(at, messages.end(), [](const auto& m) { return m.first == "assistant" && !m.second.empty(); }))
          << protocol << ": " << text << " was never answered";
    }
  }
  testing::report_summary("stop_at_random", fmt::format("{} rounds (seed {}): {} Stops, {} SIGTERMs, {} and {} "
                                                        "messages kept",
                                                        rounds, seed, stops, terms, acknowledged["openai"].size(),
                                                        acknowledged["anthropic"].size()));
}

}  // namespace
}  // namespace sent_messages_test
}  // namespace vexa
