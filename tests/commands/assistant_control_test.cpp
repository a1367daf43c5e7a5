/*
 * Checks the commands that steer an assistant session from outside its run: editing and
 * withdrawing queued messages, cancelling, retrying, compacting and answering a question. One
 * fixture keeps a run open at the model server; the other starts without a run and lets tests
 * write leftover rows straight into the tables. Checks follow a command from its answer to the
 * stored rows and the emitted events. Model replies are scripted before the message that triggers
 * them and held by name, and a test waits for the request to arrive before it acts, so overlaps
 * are set by the test and not by timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/images/image_store.hpp"
#include "commands/assistant_fixture.hpp"
#include "util/oneshot.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa {
namespace assistant_control_test {
namespace {
using nlohmann::json;
using testing::AssistantApp;
using testing::held_reply;

// Failed commands answer with a JSON string, which is unwrapped here. If the command succeeded,
// the expectation fails, and get() throws as well when the answer is not a string.
std::string error_of(const CommandOutcome& out) {
  EXPECT_FALSE(out.ok) << out.json;
  return json::parse(out.json).get<std::string>();
}

// A session whose run is held by the stand-in until `release("held")`.
class BusySession : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_model_connection("K");
    app.add_model_connection("L", "model-l");
    ws = app.create();
    sid = app.session_of(ws);
    // The script must be in place before the message is sent, or the run could get an ordinary
    // reply and end.
    ASSERT_TRUE(app.server().script(held_reply("held")));
    run_id = app.send_ok(sid, "first", "K")["run"]["id"];
    // Once the request has reached the model the run is surely active, so whatever a test sends
    // next has to queue.
    app.wait_requests(1);
  }
  // A test may already have released the hold or cancelled the run, so the result of the release
  // is ignored. Waiting for the end keeps the app from being torn down under a live run.
  void TearDown() override {
    (void)app.server().release("held");
    app.wait_run_end(run_id);
  }
  json queue(const std::string& text, const json& images = nullptr) {
    auto out = app.send(sid, text, "K", images);
    EXPECT_TRUE(out.ok) << out.json;
    auto r = json::parse(out.json);
    // Holds only while the first run is active; the helper is not meant for use after the release.
    // It returns the stored message, not the whole answer.
    EXPECT_TRUE(r["queued"].get<bool>());
    return r["message"];
  }
  std::string row_status(const std::string& message_id) {
    return app.with_db(ws, [&](db::Connection& c) -> Result<std::string> {
      auto st = c.prepare("SELECT status FROM assistant_message_queue WHERE message_id = ?");
      if (!st) return fail(st.error());
      st->bind(1, message_id);
      auto more = st->step();
      if (!more) return fail(more.error());
      // A missing row is reported as "gone", which keeps it apart from a failed query.
      if (!*more) return std::string("gone");
      return st->row().text(0);
    });
  }
  AssistantApp app;
  std::string ws, sid, run_id;
};

TEST_F(BusySession, EditingAQueuedMessageTrimsItsTextAndKeepsItsImages) {
  // The image is really stored in the workspace, so the queued message refers to an existing id
  // and path. The same part is compared again after the edit.
  auto image = assistant::store_workspace_image(app.root_of(ws), "png-bytes", "image/png", std::nullopt);
  ASSERT_TRUE(image);
  json part{{"type", "image"}, {"id", image->id}, {"path", image->path}, {"media_type", "image/png"}};
  auto queued = queue("draft", json::array({part}));
  std::string id = queued["id"];

  // Trimming goes beyond ASCII: the text ends in an ideographic space (U+3000) and a newline, and
  // only "final" remains.
  auto out = app.call("assistant_edit_queued_message",
                      json{{"sessionId", sid}, {"messageId", id}, {"text", " \t final\u3000\n"}}.dump());
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  auto updated =
      app.wait_for([](const json& e) { return e["event"]["type"] == "assistant_message_updated"; }, "update");
  const auto& m = updated["event"]["payload"]["message"];
  // The edit replaces the text part and leaves the image part as it was, after the text. The
  // creation time also stays, so the message keeps its age.
  EXPECT_EQ(m["content"], json::array({{{"type", "text"}, {"text", "final"}}, part}));
  EXPECT_EQ(m["createdAt"], queued["createdAt"]);
  // The update belongs to the session and not to a run, so the key is absent.
  EXPECT_FALSE(updated.contains("runId"));
  EXPECT_EQ(row_status(id), "pending");
  // By its id: the held run's own reply may be stored before or after it.
  auto stored = app.call_json("assistant_load_session_messages", json{{"sessionId", sid}}.dump());
  auto kept = std::find_if(stored.begin(), stored.end(), [&](const json& s) { return s["id"] == id; });
  ASSERT_NE(kept, stored.end());
  EXPECT_EQ((*kept)["content"], m["content"]);

  // Only white space: refused before anything is looked up.
  for (const std::string& session : {sid, std::string("nobody")})
    EXPECT_EQ(error_of(app.call("assistant_edit_queued_message",
                                json{{"sessionId", session}, {"messageId", id}, {"text", " \n\t\u00a0"}}.dump())),
              "A queued message can't be empty — delete it instead.");
}

TEST_F(BusySession, AQueuedMessageIsRemovedOnceAndATakenOneStays) {
  std::string id = queue("withdraw me")["id"];
  auto body = json{{"sessionId", sid}, {"messageId", id}}.dump();
  EXPECT_EQ(app.call("assistant_delete_queued_message", body).json, "null");
  auto deleted = app.wait_for([](const json& e) { return e["event"]["type"] == "message_deleted"; }, "deletion");
  EXPECT_EQ(deleted["event"]["payload"]["message_id"], id);
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_messages WHERE id = '" + id + "'"), 0);
  // The first call removed the row, so the same body now finds nothing waiting. A message that is
  // gone, one that did not queue and one of another session all get this kind of answer.
  EXPECT_EQ(error_of(app.call("assistant_delete_queued_message", body)),
            "This message was already picked up by the agent and can no longer be removed.");

  // The message that started the run never waited, and one of another session is not ours.
  std::string first = app.call_json("assistant_load_session_messages", json{{"sessionId", sid}}.dump())[0]["id"];
  EXPECT_EQ(error_of(app.call("assistant_edit_queued_message",
                              json{{"sessionId", sid}, {"messageId", first}, {"text", "x"}}.dump())),
            "This message was already picked up by the agent and can no longer be edited.");
  std::string other = queue("mine")["id"];
  // The second session lives in the same workspace, so the refusal can only come from the session
  // not matching, not from a different database.
  auto elsewhere =
      app.call_json("assistant_create_session", json{{"request", {{"context", {{"workspaceId", ws}}}}}}.dump());
  EXPECT_EQ(error_of(app.call("assistant_delete_queued_message",
                              json{{"sessionId", elsewhere["id"]}, {"messageId", other}}.dump())),
            "This message was already picked up by the agent and can no longer be removed.");
  EXPECT_EQ(row_status(other), "pending");
}

// The answer shows the run as it was when the command ran, and the event with the final status
// follows. The hold is still in force here, so the run ends by the cancellation and not by a
// finished reply.
TEST_F(BusySession, CancellingARunningRunLeavesTheEndingToItsTask) {
  auto answer = app.call_json("assistant_cancel_run", json{{"runId", run_id}}.dump());
  EXPECT_EQ(answer["status"], "running");
  auto ended = app.wait_run_end(run_id);
  EXPECT_EQ(ended["event"]["type"], "run_cancelled");
  EXPECT_EQ(ended["event"]["payload"]["run"]["status"], "cancelled");
}

// Every command that needs the session idle refuses, with its kind, and changes nothing;
// the workspace goes once the run has ended.
TEST_F(BusySession, CommandsThatNeedAnIdleSessionRefuseWhileItsRunIsActive) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // The commands run one after another against the same held run, so a command that wrongly went
  // through would also show in the counts below.
  const Case cases[] = {
      {"assistant_retry_run",
       {{"runId", run_id}, {"connectionId", "L"}},
       "Wait for the current assistant run to finish before retrying."},
      {"assistant_compact_session",
       {{"sessionId", sid}, {"connectionId", "K"}},
       "Wait for the current assistant run to finish before compacting."},
      {"assistant_delete_session",
       {{"sessionId", sid}},
       "Wait for the current assistant run to finish before clearing the conversation."},
      {"workspace_delete",
       {{"workspaceId", ws}},
       "Workspace " + ws + " has an active run. Cancel or wait for it to finish before deleting the workspace."},
  };
  for (const auto& c : cases) {
    auto out = app.call(c.command, c.args.dump());
    EXPECT_EQ(error_of(out), c.error) << c.command;
    EXPECT_EQ(out.error_kind, ErrorKind::Refused) << c.command;
  }
  // One run means the refused retry inserted nothing; one session means the refused deletion
  // removed nothing.
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_runs"), 1);
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_sessions"), 1);
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_messages"), 2);  // the prompt and the reply under way
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_compactions"), 0);
  auto types = app.types_of(sid);
  EXPECT_EQ(std::ranges::count(types, "run_queued"), 1);
  EXPECT_EQ(std::ranges::count(types, "session_compacted"), 0);

  ASSERT_TRUE(app.server().release("held"));
  app.wait_run_end(run_id);
  // The path is read while the workspace still exists, so that its removal from disk can be
  // checked afterwards.
  auto root = app.root_of(ws);
  auto deleted = app.call("workspace_delete", json{{"workspaceId", ws}}.dump());
  EXPECT_TRUE(deleted.ok) << deleted.json;
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(BusySession, AFollowUpOnADeletedConnectionLeavesTheMessagesWaiting) {
  // The running reply uses connection K; only the queued message names this one. Removing it while
  // the message waits makes the follow-up fail without disturbing the active run.
  app.add_model_connection("gone");
  auto out = app.send(sid, "on a connection about to go", "gone");
  ASSERT_TRUE(out.ok) << out.json;
  std::string id = json::parse(out.json)["message"]["id"];
  app.remove_connection("gone");
  ASSERT_TRUE(app.server().release("held"));
  app.wait_run_end(run_id);
  // The follow-up fails (and logs it): no second run, the message still waits. The run's
  // registration goes once the follow-up was decided.
  auto& runs = app.state().runs->cancellations();
  // The call serves as a probe: it returns true while the run is still registered, and the run has
  // already ended. Counting rows before the registration is gone could miss a second run that was
  // yet to be started.
  for (int i = 0; i < 3000 && runs.cancel_registered_run(run_id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_runs"), 1);
  EXPECT_EQ(row_status(id), "pending");
}

// Same workspace and connections as the busy fixture, but no message is sent, so a session starts
// with no runs, no messages and no events.
class IdleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_model_connection("K");
    app.add_model_connection("L", "model-l");
    ws = app.create();
    sid = app.session_of(ws);
  }
  // A run row written as a run that nothing executes.
  std::string insert_run(const std::string& status, const std::string& error = "NULL") {
    // The id comes from the status, so "running" gives "run-running". A test that inserts two rows
    // of the same status would repeat the id.
    std::string id = "run-" + status;
    // The status is wrapped in double quotes because the column holds JSON text. The error is
    // pasted in as raw SQL, so a caller passes either NULL or a text with its own single quotes,
    // such as 'boom'.
    app.exec(ws,
             fmt::format("INSERT INTO assistant_runs VALUES ('{}', '{}', '\"{}\"', '\"user_message\"', 'K', 'openai', "
                         "'m', NULL, {}, NULL, 5, NULL, NULL)",
                         id, sid, status, error));
    return id;
  }
  AssistantApp app;
  std::string ws, sid;
};

TEST_F(IdleSession, CancelChangesOnlyRunsThatAreStillActive) {
  // These are the statuses of runs that have ended. The rows are inserted without a completion
  // time, so its absence from the answer shows that the command did not rewrite them.
  for (const char* status : {"completed", "completed_with_warnings", "failed", "cancelled"}) {
    std::string id = insert_run(status);
    auto answer = app.call_json("assistant_cancel_run", json{{"runId", id}}.dump());
    EXPECT_EQ(answer["status"], status);
    EXPECT_FALSE(answer.contains("completedAt")) << status;
  }
  // Leaving an ended run alone also means that nothing is announced.
  EXPECT_TRUE(app.envelopes().empty());

  // A queued run left without its task is finished by the command itself.
  std::string orphan = insert_run("queued", "'start failed'");
  auto answer = app.call_json("assistant_cancel_run", json{{"runId", orphan}}.dump());
  EXPECT_EQ(answer["status"], "cancelled");
  // The error left on the row is cleared as the run becomes cancelled, and a completion time is
  // set.
  EXPECT_FALSE(answer.contains("error"));
  EXPECT_TRUE(answer.contains("completedAt"));
  auto event = app.wait_for([](const json& e) { return e["event"]["type"] == "run_cancelled"; }, "cancel");
  EXPECT_EQ(event["runId"], orphan);
  // The event carries the same run as the answer, so a listener and the caller see one state.
  EXPECT_EQ(event["event"]["payload"]["run"], answer);
  EXPECT_EQ(error_of(app.call("assistant_cancel_run", R"({"runId":"none"})")), "Assistant run not found: none");
}

// A run without its task (its end was lost) with a message queued behind it: Stop ends it,
// and the message gets its run as after any ending.
TEST_F(IdleSession, StopOnARunWithoutItsTaskStartsTheRunOfTheMessagesBehindIt) {
  std::string orphan = insert_run("running");
  // A waiting message is two rows tied by the message id: the message itself, and a queue entry
  // naming its connection and its pending status.
  app.exec(ws, "INSERT INTO assistant_messages VALUES ('behind', '" + sid +
                   "', '\"user\"', '[{\"type\":\"text\",\"text\":\"anyone?\"}]', NULL, 10); "
                   "INSERT INTO assistant_message_queue VALUES ('behind', '" +
                   sid + "', 'K', 'pending', 10, NULL, NULL);");
  // No task exists that could finish this run later, so the answer already says cancelled, where a
  // run that is being executed would still be reported as running.
  EXPECT_EQ(app.call_json("assistant_cancel_run", json{{"runId", orphan}}.dump())["status"], "cancelled");
  auto queued = app.wait_for([](const json& e) { return e["event"]["type"] == "run_queued"; }, "the follow-up");
  std::string next = queued["runId"];
  EXPECT_EQ(app.wait_run_end(next)["event"]["type"], "run_completed");
  // The queue row stays after delivery and records the run that took the message, which ties the
  // message to this follow-up.
  EXPECT_EQ(
      app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'delivered' AND delivered_run_id = '" +
                        next + "'"),
      1);
}

TEST_F(IdleSession, RetryStartsANewRunOnTheChosenConnection) {
  std::string failed = insert_run("failed", "'boom'");
  // The connection is looked up before a run row is written: after the error the failed run is
  // still the only one.
  EXPECT_EQ(error_of(app.call("assistant_retry_run", json{{"runId", failed}, {"connectionId", "nope"}}.dump())),
            "Provider connection not found: nope");
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_runs"), 1);

  auto run = app.call_json("assistant_retry_run", json{{"runId", failed}, {"connectionId", "L"}}.dump());
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["trigger"], "retry");
  EXPECT_EQ(run["connectionId"], "L");
  // The model comes from the chosen connection. The failed run was on K with model "m", and
  // neither is carried over, nor is its error.
  EXPECT_EQ(run["modelId"], "model-l");
  EXPECT_FALSE(run.contains("error"));
  app.wait_run_end(run["id"]);
  auto types = app.types_of(sid);
  ASSERT_GE(types.size(), 2u);
  // The refused attempt above emitted nothing for this session, so the list begins with the
  // successful retry.
  EXPECT_EQ(types[0], "run_queued");
  EXPECT_EQ(types[1], "run_started");
  auto runs = app.call_json("assistant_list_runs", json{{"sessionId", sid}}.dump());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], run["id"]);  // newest first
  EXPECT_EQ(runs[1]["status"], "failed");
}

TEST_F(IdleSession, CompactionNeedsTwoMessagesAndAnnouncesTheSummary) {
  auto body = json{{"sessionId", sid}, {"connectionId", "K"}}.dump();
  // With no messages there is nothing to summarise: that is a success with an empty object, not an
  // error, and the start and end are still announced as a pair.
  EXPECT_EQ(app.call_json("assistant_compact_session", body), json::object());
  // It began and found nothing: nothing else is told.
  EXPECT_EQ(app.types_of(sid), (std::vector<std::string>{"compaction_started", "compaction_ended"}));
  EXPECT_EQ(app.envelopes().back()["event"]["payload"]["status"], "nothing_to_compact");

  // Set CLI session fields survive a compaction on a model API connection.
  app.exec(ws,
           "UPDATE assistant_sessions SET context_json = json_set(context_json, '$.cliSessionId', 'cli-1', "
           "'$.cliSessionProvider', 'codex') WHERE id = '" +
               sid + "'");
  // Waiting for each run to end before the next send keeps "two" from being queued behind "one",
  // so the history holds two full exchanges.
  for (const char* text : {"one", "two"}) app.wait_run_end(app.send_ok(sid, text, "K")["run"]["id"]);
  auto result = app.call_json("assistant_compact_session", body);
  ASSERT_TRUE(result.contains("compaction")) << result.dump();
  ASSERT_TRUE(result.contains("summaryMessage"));
  EXPECT_EQ(result["compaction"]["trigger"], "manual");
  EXPECT_EQ(result["compaction"]["status"], "completed");
  auto event = app.wait_for([](const json& e) { return e["event"]["type"] == "session_compacted"; }, "compaction");
  EXPECT_EQ(event["event"]["payload"]["compaction"], result["compaction"]);
  EXPECT_EQ(event["event"]["payload"]["summary_message"], result["summaryMessage"]);
  // A compaction is not a run, so its event names none.
  EXPECT_FALSE(event.contains("runId"));
  auto session = app.call_json("assistant_get_session", json{{"sessionId", sid}}.dump());
  EXPECT_EQ(session["context"]["cliSessionId"], "cli-1");
  EXPECT_EQ(error_of(app.call("assistant_compact_session", json{{"sessionId", sid}, {"connectionId", "x"}}.dump())),
            "Provider connection not found: x");
}

// A message sent while the summary is being written is stored at once and waits queued:
// the compaction holds no lock meanwhile, no run overlaps it, and the message's run, at the
// compaction's end, reads the compacted history. Stopped, a compaction stores nothing and
// the waiting message still gets its run.
TEST_F(IdleSession, AMessageSentDuringACompactionWaitsQueuedForItsEnd) {
  for (const char* text : {"one", "two"}) app.wait_run_end(app.send_ok(sid, text, "K")["run"]["id"]);
  auto& runs = *app.state().runs;
  // Both passes use the same session, the completed one first, so the second pass starts with the
  // events and the requests of the first behind it.
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "completed");
    // Baselines taken at the start of a pass; later checks count from here, not from zero.
    const auto before = app.chat_requests().size();
    const auto seen = app.envelopes().size();
    auto later = [&](const char* type) {
      // The counter in the predicate skips the first `seen` envelopes, so an event of the first
      // pass cannot satisfy a wait in the second. It starts at zero for every wait and relies on
      // the envelopes being offered once each, in order.
      return app.wait_for(
          [&, n = std::size_t{0}](const json& e) mutable { return n++ >= seen && e["event"]["type"] == type; }, type);
    };
    // The reply is held before its first text. The two passes use different hold names, and the
    // one called "stopped" is not released, so there the cancellation alone has to end the
    // request.
    ASSERT_TRUE(app.server().script(json{{"route", "chat"},
                                         {"hold_before", stopped ? "stopped" : "summary"},
                                         {"openai", {{{"text", "The talk so far, short."}}}}}));
    // The command returns only when the compaction is over, so it runs on a thread of its own
    // while this one acts in the middle of it.
    auto compacted = std::async(std::launch::async, [&] {
      return app.call("assistant_compact_session", json{{"sessionId", sid}, {"connectionId", "K"}}.dump());
    });
    // The one extra request is the summary's. From here until the release or the cancellation the
    // compaction is in progress.
    app.wait_requests(before + 1);
    // No user of the session lock is left while the model writes, so the send below is not blocked
    // until the summary is done.
    EXPECT_EQ(runs.session_lock_users(sid), 0u);
    EXPECT_TRUE(app.call_json("assistant_compaction_state", json{{"sessionId", sid}}.dump())["running"].get<bool>());
    // Another compaction, a retry or a deletion of the session is refused meanwhile.
    EXPECT_EQ(error_of(app.call("assistant_compact_session", json{{"sessionId", sid}, {"connectionId", "K"}}.dump())),
              "Wait for the current assistant run to finish before compacting.");

    auto answer = app.send_ok(sid, stopped ? "four" : "three", "K");
    EXPECT_TRUE(answer["queued"].get<bool>());
    // A message queued behind a run is answered with that run. Here no run exists yet, so the key
    // is missing.
    EXPECT_FALSE(answer.contains("run"));
    EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'pending'"), 1);
    // The waiting message must not reach the model while the history it belongs to is being
    // rewritten.
    EXPECT_EQ(app.chat_requests().size(), before + 1);

    if (stopped) EXPECT_TRUE(app.call_json("assistant_cancel_compaction", json{{"sessionId", sid}}.dump()).get<bool>());
    else EXPECT_TRUE(app.server().release("summary"));
    // This blocks until the other thread's call returns, so it has to come after the release or
    // the cancellation; before them it would wait on the held reply.
    auto done = compacted.get();
    if (stopped) {
      ASSERT_FALSE(done.ok);
      EXPECT_EQ(error_of(done), "The compaction was stopped; nothing was stored.");
    } else {
      ASSERT_TRUE(done.ok) << done.json;
      EXPECT_TRUE(json::parse(done.json).contains("compaction")) << done.json;
    }
    auto ended = later("compaction_ended");
    EXPECT_EQ(ended["event"]["payload"]["status"], stopped ? "cancelled" : "completed");
    EXPECT_FALSE(app.call_json("assistant_compaction_state", json{{"sessionId", sid}}.dump())["running"].get<bool>());

    // The waiting message's run follows the end, and reads the summary when one was stored.
    later("run_completed");
    auto requests = app.chat_requests();
    // A pass adds two requests, the summary's and the waiting message's. With two chats behind it
    // the first pass goes from 2 to 4, the second from 4 to 6.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_NE(requests.back()["body"].get<std::string>().find(stopped ? "four" : "three"), std::string::npos);
    if (!stopped)
      EXPECT_NE(requests.back()["body"].get<std::string>().find("The talk so far, short."), std::string::npos);
  }
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'pending'"), 0);
}

TEST_F(IdleSession, MessagesLeftWaitingByAnEarlierProcessRunWhenTheDatabaseOpensAgain) {
  // What a process that stopped mid-run leaves: its run still running, a message waiting.
  insert_run("running");
  app.exec(ws, "INSERT INTO assistant_messages VALUES ('late', '" + sid +
                   "', '\"user\"', '[{\"type\":\"text\",\"text\":\"still there?\"}]', NULL, 10); "
                   "INSERT INTO assistant_message_queue VALUES ('late', '" +
                   sid + "', 'K', 'pending', 10, NULL, NULL);");
  // Dropping the cached database makes the next command open it afresh, as a new process would,
  // without restarting the app.
  ASSERT_TRUE(drop_workspace_db(*app.state().workspace_registry, ws));

  // Any command that opens the database again: the repair fails the old run, the waiting
  // message gets its run without a new message.
  ASSERT_TRUE(app.call("assistant_list_runs", json{{"sessionId", sid}}.dump()).ok);
  auto queued = app.wait_for([](const json& e) { return e["event"]["type"] == "run_queued"; }, "resumed run");
  std::string resumed = queued["runId"];
  EXPECT_EQ(app.wait_run_end(resumed)["event"]["type"], "run_completed");
  auto after = app.call_json("assistant_list_runs", json{{"sessionId", sid}}.dump());
  ASSERT_EQ(after.size(), 2u);
  // The list is newest first, so the run written by hand comes second. It is closed as failed, and
  // its waiting message runs under a new id.
  EXPECT_EQ(after[1]["id"], "run-running");
  EXPECT_EQ(after[1]["status"], "failed");
  EXPECT_EQ(
      app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'delivered' AND delivered_run_id = '" +
                        resumed + "'"),
      1);
}

TEST_F(IdleSession, AFailedRunStillHandsWaitingMessagesToTheFollowUp) {
  // The model's error answer is held until a message waits behind the run.
  ASSERT_TRUE(app.server().script(json{{"route", "chat"},
                                       {"status", 500},
                                       {"body", {{"error", {{"message", "down"}}}}},
                                       {"stall_after", 0},
                                       {"hold", "failing"}}));
  std::string first = app.send_ok(sid, "first", "K")["run"]["id"];
  // The run has asked the model but not yet seen the error, so it still counts as active and the
  // next message has to queue behind it.
  app.wait_requests(1);
  auto waiting = app.send_ok(sid, "after the failure", "K");
  ASSERT_TRUE(waiting["queued"].get<bool>());
  ASSERT_TRUE(app.server().release("failing"));
  EXPECT_EQ(app.wait_run_end(first)["event"]["type"], "run_failed");
  // The first run's own run_queued event is already in the stream, so it is left out by id.
  auto next = app.wait_for([&](const json& e) { return e["event"]["type"] == "run_queued" && e["runId"] != first; },
                           "follow-up");
  EXPECT_EQ(app.wait_run_end(next["runId"])["event"]["type"], "run_completed");
  EXPECT_EQ(
      app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE status = 'delivered' AND delivered_run_id = '" +
                        next["runId"].get<std::string>() + "'"),
      1);
}

TEST_F(IdleSession, ARunWhoseAnnouncementFailedStillRuns) {
  app.state().events.reset();  // nothing listens: every emit fails
  // The command reports the failed announcement as an error although the run was already stored.
  // The caller's error therefore does not mean that nothing was started.
  auto sent = app.send(sid, "hello", "K");
  EXPECT_EQ(error_of(sent), "Failed to emit assistant event: no event listener is attached");
  std::string done = "SELECT COUNT(*) FROM assistant_runs WHERE status = '\"completed\"'";
  // No events can be waited for without a listener, so the table is polled instead, for up to
  // about 30 seconds.
  for (int i = 0; i < 3000 && app.count(ws, done) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.count(ws, done), 1);

  std::string failed = insert_run("failed");
  // The retry behaves the same way: the call fails, yet its run completes and raises the count
  // from 1 to 2. The row inserted by hand is failed and so is not counted.
  EXPECT_FALSE(app.call("assistant_retry_run", json{{"runId", failed}, {"connectionId", "K"}}.dump()).ok);
  for (int i = 0; i < 3000 && app.count(ws, done) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.count(ws, done), 2);
}

TEST_F(IdleSession, AnswersReachTheWaitingQuestionOnce) {
  auto [sender, receiver] = rt::make_oneshot<assistant::decisions::AskUserReply>(app.runtime().executor());
  {
    auto& table = assistant::decisions::pending_ask_users();
    // The lock ends with the block. The command below has to reach the same table, so it must not
    // still be held then.
    std::lock_guard lock(table.mutex);
    // The table owns the sending end from here on; this test keeps the receiving end and plays the
    // run that waits for the answer.
    table.entries.emplace("q-1", assistant::decisions::PendingAskUser{sid, std::move(sender)});
  }
  auto body = json{{"request", {{"pendingId", "q-1"}, {"answer", "blue"}, {"selectedOptionIndex", 2}}}}.dump();
  EXPECT_EQ(app.call("assistant_submit_user_input", body).json, "null");
  auto got = testing::run_sync(app.runtime(), receiver.receive());
  ASSERT_TRUE(got);
  const auto& answer = std::get<assistant::decisions::AskUserAnswer>(*got);
  EXPECT_EQ(answer.answer, "blue");
  EXPECT_EQ(answer.selected_option_index, 2u);
  // The first answer took the entry out of the table, so the same question cannot be answered
  // twice.
  EXPECT_EQ(error_of(app.call("assistant_submit_user_input", body)), "No pending ask_user with id `q-1`");

  // A question whose run stopped listening is taken out all the same.
  {
    // The receiver dies at the end of this block while the sender stays in the table, as when a
    // run ends with its question still open.
    auto [gone_sender, gone_receiver] = rt::make_oneshot<assistant::decisions::AskUserReply>(app.runtime().executor());
    auto& table = assistant::decisions::pending_ask_users();
    std::lock_guard lock(table.mutex);
    table.entries.emplace("q-2", assistant::decisions::PendingAskUser{sid, std::move(gone_sender)});
  }
  auto late = json{{"request", {{"pendingId", "q-2"}, {"answer", "x"}}}}.dump();
  EXPECT_EQ(error_of(app.call("assistant_submit_user_input", late)),
            "ask_user receiver was dropped (run already ended)");
  // The different message is the point: the first try failed on the dropped receiver but removed
  // the entry, so a second try finds no question at all.
  EXPECT_EQ(error_of(app.call("assistant_submit_user_input", late)), "No pending ask_user with id `q-2`");
  EXPECT_FALSE(app.call("assistant_submit_user_input",
                        json{{"request", {{"pendingId", "q"}, {"answer", "x"}, {"selectedOptionIndex", -1}}}}.dump())
                   .ok);
}

// A queued message edited after the run's next request has read it, before that request
// is answered: the edit stands, and the new text still reaches the model.
TEST_F(IdleSession, AnEditThatMissedARequestReachesTheModelInALaterOne) {
  // Replies are used in the order scripted. The first asks for a tool, which makes the run send a
  // second request after it, and that request is where a message queued meanwhile is picked up.
  json tool_call{{"route", "chat"},
                 {"openai",
                  {{{"tool_call", {{"index", 0}, {"id", "t1"}, {"name", "no_such_tool"}, {"arguments", "{}"}}}},
                   {{"finish", "tool_calls"}}}},
                 {"hold_before", "first"}};
  json answer{{"route", "chat"}, {"openai", {{{"text", "Answered."}}}}, {"hold_before", "second"}};
  json followup{{"route", "chat"}, {"openai", {{{"text", "Answered the edit."}}}}};
  ASSERT_TRUE(app.server().script(json::array({tool_call, answer, followup})));
  std::string run_id = app.send_ok(sid, "start", "K")["run"]["id"];
  app.wait_requests(1);
  auto queued = app.send_ok(sid, "the old text", "K");
  ASSERT_TRUE(queued["queued"].get<bool>());
  std::string id = queued["message"]["id"];

  // The second request carries the queued message; it waits for its answer.
  ASSERT_TRUE(app.server().release("first"));
  // Waiting for the second request proves that the old text has already left for the model. An
  // edit made earlier would simply change what that request carries.
  app.wait_requests(2);
  EXPECT_NE(app.chat_requests()[1]["body"].get<std::string>().find("the old text"), std::string::npos);
  auto edited = app.call("assistant_edit_queued_message",
                         json{{"sessionId", sid}, {"messageId", id}, {"text", "the new text"}}.dump());
  ASSERT_TRUE(edited.ok) << edited.json;
  // The answer was written for the old text. Only after this release can the run notice the
  // changed message and see that it is sent again.
  ASSERT_TRUE(app.server().release("second"));
  EXPECT_EQ(app.wait_run_end(run_id)["event"]["type"], "run_completed");

  app.wait_requests(3);
  auto requests = app.chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2]["body"].get<std::string>().find("the new text"), std::string::npos)
      << "the edited text never reached the model";
  // The third request may belong to a run whose id this test does not know, so it waits until no
  // run of the workspace is queued or running before it reads the final state.
  for (int i = 0; i < 3000 && app.count(ws,
                                        "SELECT COUNT(*) FROM assistant_runs WHERE status IN ('\"queued\"', "
                                        "'\"running\"')") > 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // In the end the message has one queue row, marked delivered, even though two versions of its
  // text went to the model.
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_message_queue WHERE message_id = '" + id +
                              "' AND status = 'delivered'"),
            1);
}

TEST_F(IdleSession, ImageSupportIsTheConnectionsAndUnknownConnectionsAreErrors) {
  EXPECT_EQ(app.call("assistant_connection_supports_images", R"({"connectionId":"K"})").json, "true");
  // An unknown connection is an error and not "false", so a caller can tell a missing connection
  // from one without image support.
  EXPECT_EQ(error_of(app.call("assistant_connection_supports_images", R"({"connectionId":"nope"})")),
            "Provider connection not found: nope");
}

}  // namespace
}  // namespace assistant_control_test
}  // namespace vexa
