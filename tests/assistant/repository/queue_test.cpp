/*
 * Tests how user messages are stored, queued behind a running turn and handed to runs. A send
 * either starts a run in an idle session, waits behind an active run, or joins messages already
 * waiting and reports that a follow-up is due. Marking or a follow-up run then moves rows from
 * pending to delivered and ties them to one run. Runs are ended by setting their status with SQL,
 * and triggers abort single steps to show that each operation takes effect as a whole. The last
 * test runs senders and takers in parallel on one session.
 */
#include <gmock/gmock.h>

#include <map>
#include <set>

#include "assistant/repository/async.hpp"
#include "assistant/repository/fixture.hpp"
#include "assistant/repository/queue.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::repository {
namespace queue_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Fixture for one session whose members act as the client: they build a message, send it, and list
// or mark what waits.
class Queue : public Repo {
 protected:
  // Created while the fixture object is constructed, after its Repo base, so new_session() must
  // already work before SetUp would run.
  std::string session = new_session();

  // The id and time are chosen here and not by the store, so a test can compare stored rows with
  // the message it built. The default time is taken anew on each call.
  ar::AssistantMessage user_message(std::string text, std::int64_t at = now_ms()) {
    ar::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = session;
    m.role = ar::MessageRole::User;
    m.content = {ar::TextPart{std::move(text)}};
    m.created_at = at;
    return m;
  }
  NewRun run_spec(std::string connection = "conn-L") {
    return NewRun{session, ar::RunStatus::Queued, ar::RunTrigger::UserMessage, connection, "openai", "gpt", {}, {}};
  }
  // Uses the same connection for the queue row and for the run that may start, so either outcome
  // can be checked against it. Errors throw, while the result tells which of the three outcomes
  // occurred.
  StoredUserMessage send(std::string text, std::string connection = "conn-L") {
    auto m = user_message(std::move(text));
    auto r = on([&](db::Connection& c) { return store_user_message(c, m, connection, run_spec(connection)); });
    if (!r) throw std::runtime_error(r.error().text);
    return *r;
  }
  std::vector<std::string> pending_ids() {
    return *on([&](db::Connection& c) { return list_pending_queued_message_ids(c, session); });
  }
  // Hands back the whole Result instead of throwing, because some tests need the error text.
  Result<std::vector<std::string>> mark(const std::string& run_id, std::vector<std::string> ids) {
    return on([&](db::Connection& c) { return mark_queued_messages_delivered(c, session, run_id, ids); });
  }
};

TEST_F(Queue, ASendToABusySessionWaitsWithItsTimesAllEqual) {
  auto active = new_run(session);
  auto sent = send("while busy", "conn-K");
  EXPECT_TRUE(sent.queued());
  ASSERT_TRUE(sent.active_run);
  EXPECT_EQ(sent.active_run->id, active.id);
  EXPECT_FALSE(sent.new_run);
  // The comparison inside the SQL yields 1 when queued_at equals the message's created_at. The
  // session's updated_at must be that same value, so one timestamp serves all three rows.
  EXPECT_EQ(texts("SELECT connection_id || ' ' || status || ' ' || (queued_at = " +
                  std::to_string(sent.message.created_at) + ") FROM assistant_message_queue"),
            std::vector<std::string>{"conn-K pending 1"});
  EXPECT_EQ(number("SELECT updated_at FROM assistant_sessions"), sent.message.created_at);
}

TEST_F(Queue, ASendToAnIdleSessionStartsARunAndOneBehindWaitingMessagesJoinsThem) {
  auto first = send("idle");
  ASSERT_TRUE(first.new_run);
  EXPECT_FALSE(first.queued());
  EXPECT_FALSE(first.followup_due);
  EXPECT_EQ(first.new_run->connection_id, "conn-L");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_message_queue"), 0);

  // Ends the run so that the session is idle again. The status column holds JSON, hence the inner
  // quotes.
  exec("UPDATE assistant_runs SET status = '\"completed\"'");
  exec("INSERT INTO assistant_message_queue VALUES ('" + first.message.id + "', '" + session +
       "', 'conn-K', 'pending', 1, NULL, NULL)");
  auto second = send("behind");
  // The session is idle, but a message already waits, so starting a run just for the new one would
  // let it overtake. It is put behind the older message instead. queued() is false here even
  // though the message has a queue row, so callers must look at followup_due as well.
  EXPECT_TRUE(second.followup_due);
  EXPECT_FALSE(second.new_run);
  EXPECT_FALSE(second.queued());
  EXPECT_THAT(pending_ids(), ElementsAre(first.message.id, second.message.id));
}

TEST_F(Queue, AFailedQueueInsertLeavesNoMessage) {
  new_run(session);
  // Blocks only the queue row. The message count of 0 shows that a message can't remain stored
  // when queuing it fails.
  exec("CREATE TRIGGER no_queue BEFORE INSERT ON assistant_message_queue BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto m = user_message("x");
  auto r = on([&](db::Connection& c) { return store_user_message(c, m, "c", run_spec()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to queue assistant message: full");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_messages"), 0);
}

TEST_F(Queue, PendingMessagesListInQueueOrderWithTheirConnection) {
  new_run(session);
  auto a = send("a", "k1"), b = send("b", "k2"), c = send("c", "k3");
  // Equal times leave only the tie-break, which must follow the order of sending. The two helpers
  // then have to keep that order when they reduce the list to ids or messages.
  exec("UPDATE assistant_message_queue SET queued_at = 9");
  auto pending = on([&](db::Connection& conn) { return list_pending_queued_messages(conn, session); });
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].message.id, a.message.id);
  EXPECT_EQ((*pending)[1].connection_id, "k2");
  EXPECT_EQ((*pending)[2].message.id, c.message.id);
  EXPECT_THAT(collect_queued_message_ids(*pending), ElementsAre(a.message.id, b.message.id, c.message.id));
  EXPECT_THAT(ids_of(queued_messages_to_messages(*pending)), ElementsAre(a.message.id, b.message.id, c.message.id));
}

TEST_F(Queue, MarkingReportsWhatItMarkedAndSkipsWhatIsNotPendingHere) {
  auto run = new_run(session);
  auto other_session = new_session();
  auto a = send("a"), b = send("b");
  // A pending message of another session: its id exists and its status fits, so only the session
  // check can keep it from being marked.
  exec("INSERT INTO assistant_messages VALUES ('foreign', '" + other_session + "', '\"user\"', '[]', NULL, 1)");
  exec("INSERT INTO assistant_message_queue VALUES ('foreign', '" + other_session +
       "', 'c', 'pending', 1, NULL, NULL)");
  auto empty = mark(run.id, {});
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  // Of five ids, two come back. The unknown one, the foreign one and the repeated a are passed
  // over without error, and the result lists just the rows that changed. Callers should rely on
  // that result and not on the ids they asked for.
  auto marked = mark(run.id, {a.message.id, "unknown", "foreign", a.message.id, b.message.id});
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_THAT(*marked, ElementsAre(a.message.id, b.message.id));
  // One distinct value means that the whole batch shares a single delivery time.
  EXPECT_EQ(number("SELECT COUNT(DISTINCT delivered_at) FROM assistant_message_queue WHERE status = 'delivered'"), 1);
  // A delivered message can't be claimed by a second run. The call succeeds with an empty list.
  auto again = mark(new_run(session).id, {a.message.id});
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, IsEmpty());
  auto delivered = on([&](db::Connection& c) { return list_delivered_queued_messages(c, session, run.id); });
  EXPECT_THAT(collect_queued_message_ids(*delivered), ElementsAre(a.message.id, b.message.id));

  // Once its run is deleted, a delivered message is no longer listed for that run, but it doesn't
  // return to pending either, so it won't be delivered twice.
  exec("DELETE FROM assistant_runs WHERE id = '" + run.id + "'");
  delivered = on([&](db::Connection& c) { return list_delivered_queued_messages(c, session, run.id); });
  EXPECT_THAT(*delivered, IsEmpty());
  EXPECT_THAT(pending_ids(), IsEmpty());
}

TEST_F(Queue, AFailureWhileMarkingLeavesEveryRowPending) {
  auto run = new_run(session);
  auto a = send("a"), b = send("b");
  // Fires only for b, so a has already been updated when the failure comes. Finding both pending
  // shows that the change to a was taken back.
  exec("CREATE TRIGGER stop BEFORE UPDATE ON assistant_message_queue WHEN NEW.message_id = '" + b.message.id +
       "' BEGIN SELECT RAISE(ABORT, 'stop'); END");
  auto marked = mark(run.id, {a.message.id, b.message.id});
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().text, "Failed to mark queued message delivered: stop");
  EXPECT_THAT(pending_ids(), ElementsAre(a.message.id, b.message.id));
}

TEST_F(Queue, AFollowUpRunTakesEveryWaitingMessageOnTheOldestsConnection) {
  auto busy = new_run(session);
  auto a = send("a", "conn-K"), b = send("b", "conn-L");
  // Builds the run from the oldest waiting message, so its connection decides for the whole batch.
  // The callback can also refuse with an error.
  auto pick = [](const QueuedAssistantMessage& oldest) -> Result<NewRun> {
    return NewRun{oldest.message.session_id,
                  ar::RunStatus::Queued,
                  ar::RunTrigger::UserMessage,
                  oldest.connection_id,
                  "openai",
                  "gpt",
                  {},
                  {}};
  };
  auto while_busy = on([&](db::Connection& c) { return start_followup_run_for_pending(c, session, pick); });
  ASSERT_TRUE(while_busy);
  // An active run is no failure: the call succeeds with an empty optional and nothing is taken.
  EXPECT_FALSE(*while_busy);

  exec("UPDATE assistant_runs SET status = '\"completed\"'");
  // An error from the callback is passed on unchanged. The run count stays at 1, the one finished
  // run, so no half-made follow-up is left behind.
  auto refused = on([&](db::Connection& c) {
    return start_followup_run_for_pending(c, session, [](const QueuedAssistantMessage&) -> Result<NewRun> {
      return fail(ErrorKind::NotFound, "Provider connection not found: conn-K");
    });
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Provider connection not found: conn-K");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_runs"), 1);

  auto started = on([&](db::Connection& c) { return start_followup_run_for_pending(c, session, pick); });
  ASSERT_TRUE(started && *started) << (started ? "none" : started.error().text);
  // a was sent on conn-K and b on conn-L. The run uses conn-K and takes both messages.
  EXPECT_EQ((*started)->run.connection_id, "conn-K");
  EXPECT_THAT((*started)->message_ids, ElementsAre(a.message.id, b.message.id));
  EXPECT_THAT(pending_ids(), IsEmpty());
  auto nothing = on([&](db::Connection& c) { return start_followup_run_for_pending(c, session, pick); });
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);  // busy again, with the follow-up
  (void)busy;
}

// Sixteen senders and four runs taking messages between turns, all at once on one session:
// every message is stored once, the transcript order is stable and keeps each sender's
// order, and every queued message goes to exactly one run.
TEST_F(Queue, SixteenSendersAndFourTakersAtOnce) {
  new_run(session);  // busy: every message waits in the queue
  constexpr int kSenders = 16, kPerSender = 12, kTakers = 4;
  std::vector<std::string> run_ids;
  for (int i = 0; i < kTakers; ++i) run_ids.push_back(new_run(session).id);

  // Each store is awaited before the next begins, which gives every sender an order to check
  // later. The coroutine reaches its captures through the lambda object, so sender must stay alive
  // until all its tasks end. The same holds for taker.
  auto sender = [&](int who) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> mine;
    for (int i = 0; i < kPerSender; ++i) {
      auto m = user_message("s" + std::to_string(who) + "-" + std::to_string(i));
      auto r = co_await store_user_message(db, m, "conn", run_spec());
      if (!r) throw std::runtime_error(r.error().text);
      mine.push_back(m.id);
    }
    co_return mine;
  };
  std::atomic<bool> senders_done{false};
  auto taker = [&](std::string run_id) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> taken;
    for (;;) {
      // The flag must be read before the list. Read afterwards, it could turn true just after an
      // empty list was fetched and a last message stored, and the taker would leave with that
      // message still pending. Read first, true means all sends are over, so an empty list is
      // final.
      bool last = senders_done.load();
      auto pending = co_await list_pending_queued_messages(db, session);
      if (!pending) throw std::runtime_error(pending.error().text);
      auto marked = co_await mark_queued_messages_delivered(db, session, run_id, collect_queued_message_ids(*pending));
      if (!marked) throw std::runtime_error(marked.error().text);
      // Two takers may list the same pending ids. Only those that the mark call reports belong to
      // this run, so marked is collected and not pending.
      taken.insert(taken.end(), marked->begin(), marked->end());
      if (last && pending->empty()) co_return taken;
    }
  };
  std::vector<std::future<std::vector<std::string>>> sent, took;
  for (int i = 0; i < kSenders; ++i) sent.push_back(vexa::testing::start(runtime, sender(i)));
  for (const auto& id : run_ids) took.push_back(vexa::testing::start(runtime, taker(id)));
  std::vector<std::vector<std::string>> by_sender;
  // Every sender has to finish before the flag is set, and the flag must be set before waiting for
  // the takers, which loop until they see it.
  for (auto& f : sent) by_sender.push_back(f.get());
  senders_done = true;
  std::map<std::string, std::string> owner;  // message -> run
  for (std::size_t i = 0; i < took.size(); ++i)
    for (auto& id : took[i].get()) EXPECT_TRUE(owner.emplace(id, run_ids[i]).second) << id << " went to two runs";

  auto listed = on([&](db::Connection& c) { return list_assistant_messages(c, session); });
  ASSERT_TRUE(listed);
  // 16 senders times 12 messages makes 192 rows.
  ASSERT_EQ(listed->size(), std::size_t(kSenders * kPerSender));
  auto order = ids_of(*listed);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
  EXPECT_EQ(ids_of(*on([&](db::Connection& c) { return list_assistant_messages(c, session); })), order);
  // Picks one sender's messages out of the transcript. Other senders may come in between, but the
  // relative order must match the order of sending.
  for (const auto& mine : by_sender) {
    std::vector<std::string> in_transcript;
    for (const auto& id : order)
      if (std::find(mine.begin(), mine.end(), id) != mine.end()) in_transcript.push_back(id);
    EXPECT_THAT(in_transcript, ElementsAreArray(mine));
  }
  EXPECT_EQ(owner.size(), order.size());
  EXPECT_THAT(pending_ids(), IsEmpty());
  // Compares what each taker was told with the run recorded in the row, so a correct return value
  // can't hide a wrong table.
  for (const auto& [message, run] : owner)
    EXPECT_EQ(texts("SELECT delivered_run_id FROM assistant_message_queue WHERE message_id = '" + message + "'"),
              std::vector<std::string>{run});
}

}  // namespace
}  // namespace queue_test
}  // namespace vexa::assistant::repository
