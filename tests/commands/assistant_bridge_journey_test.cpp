// The road of a conversation as the page walks it: commands over the bridge's HTTP side
// of the real `vexa --headless`, events from its WebSocket, replies from the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "support/event_socket.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace assistant_bridge_journey_test {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using testing::EventSocket;
using testing::ModelServer;
using testing::VexaProcess;

// Joins a model server, the app process and a socket on its events, built anew for each test. The
// helpers turn commands into parsed JSON and read the model server's record of requests, so a test
// can check both what the app answers and what it sent to the model.
class BridgeJourney : public ::testing::Test {
 protected:
  // The socket is built on the running process, so it comes last. A failed ASSERT here skips the
  // test body, but gtest still calls TearDown.
  void SetUp() override {
    auto server = ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto started = VexaProcess::start(dir_ / "home");
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
    socket_ = std::make_unique<EventSocket>(*vexa_);
  }
  void TearDown() override {
    // SetUp may have failed before the process existed, hence the check. The log is read before
    // the process is stopped, and an engine error in it fails a test whose own checks passed.
    if (vexa_) {
      auto log = vexa_->log();
      EXPECT_EQ(log.find("Assistant engine error"), std::string::npos) << log;
      vexa_->stop();
    }
    socket_.reset();
  }

  json call(const std::string& command, const json& body) {
    auto reply = vexa_->call(command, body.dump());
    // A status other than 200 is recorded as a failure but does not stop the test; the caller
    // still gets the parsed body.
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.json();
  }
  std::size_t chat_requests() {
    auto all = server_->requests();
    std::size_t n = 0;
    // A failed read of the record counts as zero requests, so a waiting loop just polls again.
    if (!all) return n;
    for (const auto& r : *all) n += r["route"] == "chat";
    return n;
  }
  void wait_chat_requests(std::size_t n) {
    // Polls every 10 ms for up to 3000 rounds, about 30 seconds. The ASSERT below leaves only this
    // helper; the calling test goes on after the failure.
    for (int i = 0; i < 3000 && chat_requests() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(chat_requests(), n);
  }
  json last_chat_request() {
    // Stays null when no chat request was recorded; otherwise the loop overwrites it until the
    // newest one is left.
    json last;
    auto all = server_->requests();
    if (!all) return last;
    for (const auto& r : *all)
      if (r["route"] == "chat") last = r;
    return last;
  }
  std::string connection(const std::string& provider, const std::optional<std::string>& key) {
    json request{{"name", "Stand-in " + provider},
                 {"protocolId", "openai"},
                 {"providerId", provider},
                 {"baseUrl", server_->url("/v1")},
                 {"modelId", "stand-in-model"}};
    // Without a key the field is left out of the request, not sent as null or empty.
    if (key) request["apiKey"] = *key;
    return call("provider_connection_create", {{"request", request}})["id"];
  }
  // Scripts a reply that sends its one piece of text and then stalls until release() is called
  // with the same hold name. This keeps a run active for as long as the test needs.
  static json held(const std::string& hold) {
    return {{"route", "chat"}, {"openai", {{{"text", "Thinking slowly"}}}}, {"stall_after", 1}, {"hold", hold}};
  }

  // Members are destroyed in reverse order, so the directory outlives the process that keeps its
  // home in it.
  testing::TempDir dir_;
  std::optional<ModelServer> server_;
  std::unique_ptr<VexaProcess> vexa_;
  std::unique_ptr<EventSocket> socket_;
};

// The steps share one session and the counts of runs and chat requests add up through the test, so
// a message inserted in the middle shifts the numbers expected after it.
TEST_F(BridgeJourney, AConversationFromTheFirstMessageToItsCompaction) {
  std::string ws = call("workspace_create", json::object()).get<std::string>();
  std::string conn = connection("vllm", std::nullopt);  // a local server takes no key
  json got = call("workspace_get_or_create_session", {{"workspaceId", ws}});
  std::string sid = got["session"]["id"];

  // A first message: its run streams the reply, and the page of messages holds it.
  auto sent = call("assistant_send_message", {{"sessionId", sid}, {"message", "hello"}, {"connectionId", conn}});
  ASSERT_FALSE(sent["queued"].get<bool>());
  std::string run1 = sent["run"]["id"];
  // The first value of each pair is the event's place in the stream, so the comparisons below
  // prove the order and not just the arrival.
  auto [created_at, created] = socket_->wait_type("message_created", run1);
  auto [queued_at, queued] = socket_->wait_type("run_queued", run1);
  auto [delta_at, delta] = socket_->wait_type("assistant_delta", run1);
  auto [done_at, done] = socket_->wait_type("run_completed", run1);
  EXPECT_LT(created_at, queued_at);
  EXPECT_LT(queued_at, delta_at);
  EXPECT_LT(delta_at, done_at);
  EXPECT_EQ(created["workspaceId"], ws);
  auto page = call("assistant_load_session_messages_page", {{"request", {{"sessionId", sid}}}});
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][1]["content"][0]["text"], "Echo: hello");

  // Four messages while a slow reply streams: they wait; one is edited, one withdrawn.
  ASSERT_TRUE(server_->script(held("slow")));
  std::string run2 = call("assistant_send_message",
                          {{"sessionId", sid}, {"message", "slow one"}, {"connectionId", conn}})["run"]["id"];
  // Request 1 was "hello", so request 2 belongs to the slow run. Only once it has reached the
  // model is that run surely under way, and the next messages have something to queue behind.
  wait_chat_requests(2);
  std::vector<std::string> ids;
  for (const char* text : {"alpha", "bravo", "charlie", "delta"}) {
    auto r = call("assistant_send_message", {{"sessionId", sid}, {"message", text}, {"connectionId", conn}});
    EXPECT_TRUE(r["queued"].get<bool>()) << text;
    // The answer to a queued message names the run it waits behind, not a run of its own.
    EXPECT_EQ(r["run"]["id"], run2);
    ids.push_back(r["message"]["id"]);
  }
  EXPECT_EQ(
      call("assistant_edit_queued_message", {{"sessionId", sid}, {"messageId", ids[1]}, {"text", "  bravo two  "}}),
      nullptr);
  auto [updated_at, updated] =
      socket_->wait_for([](const json& e) { return e["event"]["type"] == "assistant_message_updated"; }, "edit");
  // The spaces around the new text are trimmed: "  bravo two  " is stored as "bravo two".
  EXPECT_EQ(updated["event"]["payload"]["message"]["content"][0]["text"], "bravo two");
  EXPECT_EQ(call("assistant_delete_queued_message", {{"sessionId", sid}, {"messageId", ids[3]}}), nullptr);
  socket_->wait_for([&](const json& e) { return e["event"]["type"] == "message_deleted"; }, "withdrawal");

  ASSERT_TRUE(server_->release("slow"));
  socket_->wait_type("run_completed", run2);
  // Nothing returned the id of the follow-up run, so it is found by leaving out the two runs
  // already known.
  auto [followup_at, followup] = socket_->wait_for(
      [&](const json& e) { return e["event"]["type"] == "run_queued" && e["runId"] != run1 && e["runId"] != run2; },
      "follow-up run");
  std::string run3 = followup["runId"];
  auto [delivered_at, delivered] = socket_->wait_type("queued_messages_delivered", run3);
  // Delivery is announced under the new run's id before that run is announced as queued. One run
  // takes all three remaining messages, in the order they were sent.
  EXPECT_LT(delivered_at, followup_at);
  EXPECT_EQ(delivered["event"]["payload"]["message_ids"], json({ids[0], ids[1], ids[2]}));
  socket_->wait_type("run_completed", run3);
  std::string users;
  // The request carries the conversation so far, so the user texts are joined and searched. A
  // second search from just past the first hit catches a message handed over twice.
  json followup_request = last_chat_request();
  for (const auto& m : followup_request["json"]["messages"])
    if (m["role"] == "user") users += m["content"].get<std::string>() + "|";
  for (const char* text : {"alpha", "bravo two", "charlie"}) {
    auto at = users.find(text);
    ASSERT_NE(at, std::string::npos) << text << " in " << users;
    EXPECT_EQ(users.find(text, at + 1), std::string::npos) << text << " delivered twice";
  }
  EXPECT_EQ(users.find("delta"), std::string::npos);
  EXPECT_LT(users.find("alpha"), users.find("bravo two"));
  EXPECT_LT(users.find("bravo two"), users.find("charlie"));
  // Each of the three ran exactly once: three replies after the slow one, none of them twice.
  EXPECT_EQ(chat_requests(), 3u);

  // Cancel a run mid-reply, then retry it.
  ASSERT_TRUE(server_->script(held("never")));
  std::string run4 =
      call("assistant_send_message", {{"sessionId", sid}, {"message", "stop me"}, {"connectionId", conn}})["run"]["id"];
  // "hello", the slow message and the follow-up made three requests; the fourth is this run's, so
  // the cancellation meets it mid-reply.
  wait_chat_requests(4);
  // Cancelling only asks the run to stop, so the answer still says running; the end arrives as an
  // event. The hold is not released in this test, so the cancellation alone must end the run.
  EXPECT_EQ(call("assistant_cancel_run", {{"runId", run4}})["status"], "running");
  auto [cancelled_at, cancelled] = socket_->wait_type("run_cancelled", run4);
  EXPECT_EQ(cancelled["event"]["payload"]["run"]["status"], "cancelled");

  // The retry goes to a keyed connection when the credential store is there.
  std::string retry_conn = conn;
  std::string key = "sk-journey-test-key";
  // Without a session bus the retry stays on the keyless connection and the header check below is
  // skipped.
  bool keyed = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  if (keyed) retry_conn = connection("custom-openai", key);
  auto retried = call("assistant_retry_run", {{"runId", run4}, {"connectionId", retry_conn}});
  EXPECT_EQ(retried["trigger"], "retry");
  EXPECT_EQ(retried["connectionId"], retry_conn);
  // A retry is a new run with its own id; the cancelled one keeps its row and status.
  std::string run5 = retried["id"];
  socket_->wait_type("run_queued", run5);
  socket_->wait_type("run_completed", run5);
  if (keyed) {
    EXPECT_EQ(last_chat_request()["headers"]["authorization"], "Bearer " + key);
  }
  auto runs = call("assistant_list_runs", {{"sessionId", sid}});
  // The five are "hello", the slow one, the follow-up, the cancelled run and its retry. The list
  // is newest first, so index 1 is the cancelled run.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[1]["status"], "cancelled");

  // Compact the conversation on request.
  auto compacted = call("assistant_compact_session", {{"sessionId", sid}, {"connectionId", conn}});
  ASSERT_TRUE(compacted.contains("compaction")) << compacted.dump();
  EXPECT_EQ(compacted["compaction"]["trigger"], "manual");
  auto [compact_at, announced] =
      socket_->wait_for([](const json& e) { return e["event"]["type"] == "session_compacted"; }, "compaction");
  // The command's answer spells the field summaryMessage and the event spells it summary_message;
  // equal ids show that both speak of the same stored message.
  EXPECT_EQ(announced["event"]["payload"]["summary_message"]["id"], compacted["summaryMessage"]["id"]);
}

TEST_F(BridgeJourney, MessagesLeftWaitingWhenTheAppStoppedRunAtTheNextStart) {
  std::string ws = call("workspace_create", json::object()).get<std::string>();
  std::string conn = connection("vllm", std::nullopt);
  std::string sid = call("workspace_get_or_create_session", {{"workspaceId", ws}})["session"]["id"];
  // The process must have stopped before its database is written from here. The socket is not
  // opened again, so the second process is watched by polling.
  socket_.reset();
  vexa_->stop();

  // What a process stopped mid-run leaves behind: a run still running, a message waiting.
  std::filesystem::path file;
  // The database lies one directory below the folder named after the workspace id, so the
  // grandparent's name picks the right file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (e.path().filename() == "data.sqlite" && e.path().parent_path().parent_path().filename() == ws) file = e.path();
  ASSERT_FALSE(file.empty());
  {
    // The enclosing block closes this connection before the app is started on the same file.
    auto c = db::Connection::open(file);
    ASSERT_TRUE(c) << c.error();
    // Statuses are stored as JSON text, hence the inner double quotes; the doubled braces are
    // fmt's way of writing a literal brace.
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO assistant_runs VALUES ('old', '{0}', '\"running\"', '\"user_message\"', '{1}', 'openai', "
        "'stand-in-model', NULL, NULL, NULL, 5, NULL, NULL);"
        "INSERT INTO assistant_messages VALUES ('late', '{0}', '\"user\"', "
        "'[{{\"type\":\"text\",\"text\":\"are you there\"}}]', NULL, 10);"
        "INSERT INTO assistant_message_queue VALUES ('late', '{0}', '{1}', 'pending', 10, NULL, NULL);",
        sid, conn)));
  }

  auto again = VexaProcess::start(dir_ / "home");
  ASSERT_TRUE(again) << again.error();
  // Kept in the fixture's member so that TearDown checks the log of this process and stops it too.
  vexa_ = std::move(*again);
  // Nobody sends anything: the start-up opens the database and the waiting message runs.
  json runs;
  for (int i = 0; i < 3000; ++i) {
    runs = call("assistant_list_runs", {{"sessionId", sid}});
    // The size is tested first because indexing a non-const json array past its end would add
    // elements to it.
    if (runs.size() == 2 && runs[0]["status"] == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "completed") << runs.dump() << vexa_->log();
  EXPECT_EQ(runs[1]["id"], "old");
  // The old run is closed as failed, not resumed; the waiting message gets a run of its own,
  // listed before it.
  EXPECT_EQ(runs[1]["status"], "failed");
  auto messages = call("assistant_load_session_messages", {{"sessionId", sid}});
  // Just the waiting message and its reply: the failed run left no message behind.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"][0]["text"], "Echo: are you there");
}

}  // namespace
}  // namespace assistant_bridge_journey_test
}  // namespace vexa
