/*
 * Sends chat messages through an AssistantApp and checks the outcome in three places: the
 * command's JSON answer, the recorded event envelopes and the workspace database. The tests add a
 * model connection and get a session before sending, since a send names both. A scripted reply is
 * held back until its name is released, which keeps a run active while more messages or a deletion
 * arrive. Such a reply has to be released before the test waits for the run's end. The image tests
 * share a fixture that has one image already stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "assistant/images/image_store.hpp"
#include "commands/assistant_fixture.hpp"

namespace vexa {
namespace assistant_send_test {
namespace {
using nlohmann::json;
using testing::AssistantApp;
using testing::held_reply;

// Joins the text parts with nothing between them and skips parts of other types, so text "a", an
// image and text "b" give "ab". The message must have a content array, because a const json cannot
// add a missing key.
std::string payload_text(const json& message) {
  std::string out;
  for (const auto& part : message["content"])
    if (part["type"] == "text") out += part["text"].get<std::string>();
  return out;
}

// Asks with the session id alone, so the page limit and the handling of parent sessions are the
// command's defaults.
json page(AssistantApp& app, const std::string& session_id) {
  return app.call_json("assistant_load_session_messages_page", json{{"request", {{"sessionId", session_id}}}}.dump());
}

TEST(AssistantSend, AnIdleSessionStartsARunAndTheReplyIsStored) {
  AssistantApp app;
  app.add_model_connection("K", "model-k");
  std::string ws = app.create();
  std::string sid = app.session_of(ws);

  auto result = app.send_ok(sid, "hello", "K");
  EXPECT_FALSE(result["queued"].get<bool>());
  const auto& run = result["run"];
  EXPECT_EQ(run["trigger"], "user_message");
  EXPECT_EQ(run["connectionId"], "K");
  EXPECT_EQ(run["protocolId"], "openai");
  EXPECT_EQ(run["modelId"], "model-k");
  EXPECT_EQ(result["message"]["content"], json::parse(R"([{"type":"text","text":"hello"}])"));
  std::string run_id = run["id"];
  // The events and the stored reply read below come about while the run goes on. Reading them
  // before it ends could find the user message alone.
  EXPECT_EQ(app.wait_run_end(run_id)["event"]["type"], "run_completed");

  // Announced before the run's own events; no queue row for a message that did not wait.
  auto types = app.types_of(sid);
  // The first three types are indexed next, so a shorter list has to stop the test. The run adds
  // further events, hence no exact count.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "message_created");
  EXPECT_EQ(types[1], "run_queued");
  EXPECT_EQ(types[2], "run_started");
  for (const auto& e : app.envelopes())
    if (e["event"]["type"] == "message_created" && e["event"]["payload"]["message"]["id"] == result["message"]["id"]) {
      // A message that starts its run directly is announced with that run's id, although the
      // announcement comes before run_queued.
      EXPECT_EQ(e["runId"], run_id);
    }
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue"), 0);

  auto p = page(app, sid);
  ASSERT_EQ(p["messages"].size(), 2u);
  EXPECT_EQ(p["messages"][0]["role"], "user");
  EXPECT_EQ(p["messages"][1]["role"], "assistant");
  // No reply was scripted in this test, so the server answers by itself, repeating the user text
  // after "Echo: ".
  EXPECT_EQ(payload_text(p["messages"][1]), "Echo: hello");
  EXPECT_FALSE(p["hasMore"].get<bool>());
  EXPECT_EQ(p["totalCount"], 2);
}

TEST(AssistantSend, MessagesSentDuringARunGoToOneFollowUpInOrderOnTheOldestsConnection) {
  AssistantApp app;
  app.add_model_connection("K", "model-k");
  app.add_model_connection("L", "model-l");
  std::string ws = app.create();
  std::string sid = app.session_of(ws);
  // The held reply must be in place before the send. Otherwise the first run could finish at once
  // and the later messages would start runs of their own.
  ASSERT_TRUE(app.server().script(held_reply("first")));

  std::string first_run = app.send_ok(sid, "zero", "K")["run"]["id"];
  app.wait_requests(1);  // the run has read its input: what follows waits for the follow-up
  std::vector<std::string> queued;
  for (auto [text, conn] : {std::pair{"one", "K"}, std::pair{"two", "L"}, std::pair{"three", "L"}}) {
    auto r = app.send_ok(sid, text, conn);
    EXPECT_TRUE(r["queued"].get<bool>()) << text;
    // A waiting message is answered with the run that is active now. The follow-up that will take
    // it does not exist yet, so its id cannot be given.
    EXPECT_EQ(r["run"]["id"], first_run);
    // Kept in the order of sending, which is the order the delivery event must list them in.
    queued.push_back(r["message"]["id"]);
  }
  // Each waits with the connection it was sent on.
  EXPECT_EQ(
      app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'pending' AND connection_id = 'L'"),
      2);
  // Unknown connections are refused even for a message that would only wait.
  auto refused = app.send(sid, "x", "nope");
  EXPECT_FALSE(refused.ok);
  // The error is itself a JSON string, so the raw text compared here includes its quotes.
  EXPECT_EQ(refused.json, R"("Provider connection not found: nope")");

  ASSERT_TRUE(app.server().release("first"));
  EXPECT_EQ(app.wait_run_end(first_run)["event"]["type"], "run_completed");
  // No send answered with the follow-up's id, so it is recognised as a queued run whose id differs
  // from the first.
  auto queued_event =
      app.wait_for([&](const json& e) { return e["event"]["type"] == "run_queued" && e["runId"] != first_run; },
                   "follow-up run_queued");
  const auto& followup = queued_event["event"]["payload"]["run"];
  // The oldest waiting message, "one", was sent on K and decides for all three, although "two" and
  // "three" were sent on L.
  EXPECT_EQ(followup["connectionId"], "K");
  EXPECT_EQ(followup["modelId"], "model-k");
  EXPECT_EQ(followup["trigger"], "user_message");
  std::string second_run = followup["id"];
  EXPECT_EQ(app.wait_run_end(second_run)["event"]["type"], "run_completed");

  auto delivered = app.wait_for(
      [&](const json& e) { return e["event"]["type"] == "queued_messages_delivered" && e["runId"] == second_run; },
      "delivery");
  EXPECT_EQ(delivered["event"]["payload"]["message_ids"], json(queued));
  // One distinct time means the rows were marked as one delivery. COUNT(DISTINCT) passes over
  // NULL, so an undelivered row would go unnoticed here; the count of three below rules that out.
  EXPECT_EQ(app.count(ws, "SELECT COUNT(DISTINCT delivered_at) FROM assistant_message_queue"), 1);
  EXPECT_EQ(
      app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'delivered' AND delivered_run_id = '" +
                        second_run + "'"),
      3);

  // Two model requests; the second carries each waiting message once, in order.
  auto requests = app.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string users;  // the user turns of the request, in order
  for (const auto& m : requests[1]["json"]["messages"])
    if (m["role"] == "user") users += m["content"].get<std::string>() + "|";
  for (const char* text : {"one", "two", "three"}) {
    auto at = users.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    // The second search starts one past the first hit, so a find means a repeat. If the text was
    // missing, npos + 1 wraps to 0 and the search finds nothing again, leaving just the check
    // above to fail.
    EXPECT_EQ(users.find(text, at + 1), std::string::npos) << text << " sent twice";
  }
  EXPECT_LT(users.find("one"), users.find("two"));
  EXPECT_LT(users.find("two"), users.find("three"));
}

TEST(AssistantSend, TwoSendsToAnIdleSessionStartOneRun) {
  AssistantApp app;
  app.add_model_connection("K");
  std::string ws = app.create();
  // Each round uses a new session and its own hold name, so a run left from one round cannot take
  // the messages or the reply of another.
  for (int round = 0; round < 4; ++round) {
    std::string hold = "round-" + std::to_string(round);
    ASSERT_TRUE(app.server().script(held_reply(hold)));
    auto session =
        app.call_json("assistant_create_session", json{{"request", {{"context", {{"workspaceId", ws}}}}}}.dump());
    std::string sid = session["id"];
    // Each thread writes its own element and the main thread reads them after both joins, so no
    // lock is needed.
    json results[2];
    std::thread a([&] { results[0] = app.send_ok(sid, "left", "K"); });
    std::thread b([&] { results[1] = app.send_ok(sid, "right", "K"); });
    a.join();
    b.join();
    int started = 0;
    for (const auto& r : results) started += r["queued"].get<bool>() ? 0 : 1;
    EXPECT_EQ(started, 1) << results[0].dump() << results[1].dump();
    // The send that has to wait names the run started by the other one, so both answers carry the
    // same id whichever came first.
    EXPECT_EQ(results[0]["run"]["id"], results[1]["run"]["id"]);
    ASSERT_TRUE(app.server().release(hold));

    // The waiting message was taken by that run or by its follow-up, once.
    app.wait_run_end(results[0]["run"]["id"]);
    // Adds the session's active runs to its pending messages, so zero means that nothing is left
    // to do. The run status is stored as JSON text and is compared with its double quotes, while
    // the queue status is plain text.
    std::string unsettled = "SELECT (SELECT COUNT(*) FROM assistant_runs WHERE session_id = '" + sid +
                            "' AND status IN ('\"queued\"','\"running\"')) + (SELECT COUNT(*) FROM "
                            "assistant_message_queue WHERE session_id = '" +
                            sid + "' AND status = 'pending')";
    // The first run's end is not enough, since a follow-up may still be starting. The sleeps add
    // up to at most 30 seconds (3000 times 10 ms), after which the check below reports what is
    // left.
    for (int spins = 0; spins < 3000 && app.count(ws, unsettled) > 0; ++spins)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(app.count(ws, unsettled), 0) << "a message was left waiting or a run active";
    auto runs = app.call_json("assistant_list_runs", json{{"sessionId", sid}}.dump());
    ASSERT_LE(runs.size(), 2u);
    // With one run, it took both messages. With two, the list has the follow-up first, and it must
    // not start before the earlier run completed; equal times are allowed.
    if (runs.size() == 2) {
      EXPECT_GE(runs[0]["startedAt"].get<std::int64_t>(), runs[1]["completedAt"].get<std::int64_t>());
    }
  }
}

// Deleting a workspace and sending to it at once: one of the two decides first. Either the
// message and its run are stored and the deletion is refused for the active run, or the
// workspace is gone and the send finds nothing; never both done.
TEST(AssistantSend, ADeletionAndASendAtOnceNeverBothGoThrough) {
  AssistantApp app;
  app.add_model_connection("K");
  int sends = 0, deletions = 0;
  for (int round = 0; round < 20; ++round) {
    std::string hold = "round-" + std::to_string(round);
    // A run that started stays active until the round is over.
    ASSERT_TRUE(app.server().reset());
    ASSERT_TRUE(app.server().script(held_reply(hold)));
    std::string ws = app.create();
    std::string sid = app.session_of(ws);
    CommandOutcome sent, deleted;
    // Which one sets out first, and how much later the other, vary with the round, so both
    // orders are met (what is checked holds whatever the timing).
    const auto later = std::chrono::microseconds(250 * (round % 8));
    // The sleep comes before the call. Round 3 holds the send back by 750 microseconds, round 2
    // holds the deletion back by 500, and rounds 0, 8 and 16 have no delay at all.
    std::thread a([&] {
      if (round % 2) std::this_thread::sleep_for(later);
      sent = app.send(sid, "hello", "K");
    });
    std::thread b([&] {
      if (round % 2 == 0) std::this_thread::sleep_for(later);
      deleted = app.call("workspace_delete", json{{"workspaceId", ws}}.dump());
    });
    a.join();
    b.join();
    EXPECT_FALSE(sent.ok && deleted.ok) << "round " << round << ": a run stored in a deleted workspace";
    // The folder must be gone after a deletion that succeeded and still be there after one that
    // was refused, so a refusal may not have removed it on the way.
    EXPECT_EQ(std::filesystem::exists(app.root_of(ws)), !deleted.ok) << "round " << round;
    sends += sent.ok;
    deletions += deleted.ok;
    ASSERT_TRUE(app.server().release(hold));
    // The answer holds a run only when the send succeeded; otherwise it is an error text. The
    // release has to come first, since the run cannot end while its reply is held.
    if (sent.ok) app.wait_run_end(json::parse(sent.json)["run"]["id"]);
  }
  // The split is printed and not checked, because it depends on the machine's timing.
  std::cout << sends << " sends and " << deletions << " deletions went through in 20 rounds\n";
}

TEST(AssistantSend, AnIdleSessionWithWaitingMessagesStartsTheFollowUpAtOnce) {
  AssistantApp app;
  app.add_model_connection("K", "model-k");
  app.add_model_connection("L", "model-l");
  std::string ws = app.create();
  std::string sid = app.session_of(ws);
  // Two messages left waiting on K (a run ended before its follow-up could take them).
  for (const char* id : {"m-1", "m-2"})
    app.exec(ws,
             fmt::format("INSERT INTO assistant_messages VALUES ('{0}', '{1}', '\"user\"', "
                         "'[{{\"type\":\"text\",\"text\":\"{0}\"}}]', NULL, 1); "
                         "INSERT INTO assistant_message_queue VALUES ('{0}', '{1}', 'K', 'pending', 1, NULL, NULL);",
                         id, sid));
  // This message joins the two waiting ones, and the run uses the connection of the oldest, m-1.
  // That is why K is expected although the send names L. It is not reported as queued, because no
  // run was active and the follow-up starts at once.
  auto r = app.send_ok(sid, "three", "L");
  EXPECT_FALSE(r["queued"].get<bool>());
  EXPECT_EQ(r["run"]["connectionId"], "K");
  EXPECT_EQ(r["run"]["modelId"], "model-k");
  std::string run_id = r["run"]["id"];
  app.wait_run_end(run_id);

  auto types = app.types_of(sid);
  ASSERT_GE(types.size(), 3u);
  // Here a delivery stands between the message and its run, unlike a send to a session with
  // nothing waiting.
  EXPECT_EQ((std::vector<std::string>(types.begin(), types.begin() + 3)),
            (std::vector<std::string>{"message_created", "queued_messages_delivered", "run_queued"}));
  auto all = app.envelopes();
  auto created =
      std::find_if(all.begin(), all.end(), [](const json& e) { return e["event"]["type"] == "message_created"; });
  // The message is announced like one that waits, without a run id; the delivery event ties it to
  // the run.
  EXPECT_FALSE(created->contains("runId"));
  auto delivered =
      app.wait_for([](const json& e) { return e["event"]["type"] == "queued_messages_delivered"; }, "delivery");
  // The new message comes last, behind the two that were waiting before it.
  EXPECT_EQ(delivered["event"]["payload"]["message_ids"], json({"m-1", "m-2", r["message"]["id"]}));
}

// Gives each test a workspace, a session and one stored image. The reference is the path the store
// handed back, which is the form an attachment has to use.
class AssistantImages : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_model_connection("K");
    ws = app.create();
    sid = app.session_of(ws);
    // The content is just the PNG signature, not a whole picture. If storing fails, the fatal
    // assertion in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // reference.
    auto stored = assistant::store_workspace_image(app.root_of(ws), std::string("\x89PNG\r\n\x1a\n", 8), "image/png",
                                                   std::string("a.png"));
    ASSERT_TRUE(stored) << stored.error();
    reference = stored->path;
  }
  static json image(const std::string& path) {
    return {{"type", "image"}, {"id", "i"}, {"path", path}, {"media_type", "image/png"}};
  }
  AssistantApp app;
  std::string ws, sid, reference;
};

TEST_F(AssistantImages, AStoredImageIsAccepted) {
  auto out = app.send(sid, "", "K", json::array({image(reference)}));
  ASSERT_TRUE(out.ok) << out.json;
  auto r = json::parse(out.json);
  const auto& content = r["message"]["content"];
  // Empty text is allowed when an image comes with it. The text part is still stored, ahead of the
  // image, which makes two parts.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0], json::parse(R"({"type":"text","text":""})"));
  EXPECT_EQ(content[1]["path"], reference);
  app.wait_run_end(r["run"]["id"]);
}

TEST_F(AssistantImages, PathsOutsideTheStoreAreRefused) {
  // The text contains a run of 26 spaces, written as a count so that it can be checked. The
  // refused path follows directly after the last colon.
  const std::string refusal = "assistant_send_message: image attachment path is not a workspace" +
                              std::string(26, ' ') + "image-store reference (expected .vexa/images/<uuid>.<ext>): ";
  std::string uuid = "0d7c2a52-8f0e-4b43-9a3e-0a4b1c2d3e4f";
  // A link in the store whose target lies outside it.
  std::filesystem::path outside = app.dir() / "outside.png";
  std::ofstream(outside) << "x";
  // The link's own name has the right form and lies in the store, so it can be refused only by
  // looking at where it leads.
  std::filesystem::create_symlink(outside, app.root_of(ws) / ".vexa" / "images" / (uuid + ".png"));
  // An absolute path, one that climbs out of the store, one that climbs out and back in, one in
  // another folder, and the link made above.
  for (const std::string& path : {std::string("/etc/passwd"), std::string(".vexa/images/../../secret.png"),
                                  std::string(".vexa/images/../images/") + uuid + ".png",
                                  std::string("notes/") + uuid + ".png", ".vexa/images/" + uuid + ".png"}) {
    auto out = app.send(sid, "look", "K", json::array({image(path)}));
    EXPECT_FALSE(out.ok) << path;
    EXPECT_EQ(json::parse(out.json), refusal + path);
  }
  // A part that is no image names the part.
  auto text_part = app.send(sid, "look", "K", json::array({{{"type", "text"}, {"text", "hi"}}, image("/x")}));
  // The image after the text part has a bad path too, but the part of the wrong kind is what gets
  // reported.
  EXPECT_FALSE(text_part.ok);
  EXPECT_TRUE(json::parse(text_part.json)
                  .get<std::string>()
                  .starts_with("assistant_send_message only accepts image attachments, got: Text"));
  // Nothing was stored.
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_messages"), 0);
}

}  // namespace
}  // namespace assistant_send_test
}  // namespace vexa
