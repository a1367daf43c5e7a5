/*
 * Checks how assistant runs are stored, ended, cancelled, counted and listed. A test makes a
 * session and its runs through the fixture, calls the repository function under test inside on(),
 * and then compares the returned run with what plain SQL finds in the tables. Many tests first
 * plant a value by SQL, such as an old error or a fixed time, so that a write that should or
 * should not happen becomes visible. Statuses are stored as JSON text with their quotes, which is
 * why the expected values contain quoted words.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "assistant/repository/fixture.hpp"

namespace vexa::assistant::repository {
namespace runs_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using S = ar::RunStatus;

using Runs = Repo;

TEST_F(Runs, InsertStoresNullsAndLoadsBackTheSameRun) {
  auto session = new_session();
  // Sets the session's time far back, so that the last check can only pass if storing the run
  // moved it forward.
  exec("UPDATE assistant_sessions SET updated_at = 1");
  auto run = new_run(session, S::Queued);
  // In SQL, joining text with NULL gives NULL, so each empty column is first turned into a word.
  // Four empty columns and the status then read as NULLNULLNULLNULL"queued", with the quotes that
  // belong to the stored status.
  EXPECT_EQ(texts("SELECT COALESCE(usage_json, 'NULL') || COALESCE(error, 'NULL') || COALESCE(notices_json, 'NULL')"
                  " || COALESCE(completed_at, 'NULL') || status FROM assistant_runs"),
            std::vector<std::string>{R"(NULLNULLNULLNULL"queued")"});
  auto loaded = on([&](db::Connection& c) { return load_assistant_run(c, run.id); });
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(json::to_compact(**loaded), json::to_compact(run));
  EXPECT_GE(number("SELECT updated_at FROM assistant_sessions"), run.started_at);
}

TEST_F(Runs, FinishKeepsOrReplacesUsageAndNoticesAndErasesTheError) {
  auto session = new_session();
  auto run = new_run(session);
  ar::RunUsage u1{1, 2, {}, 3};
  ar::RunNotice n1{ar::RunNoticeKind::PathDenied, "no", 5};
  // Plants old values directly: one usage, a list of one notice and an error. The finish below
  // then has something to keep and something to erase.
  exec("UPDATE assistant_runs SET usage_json = '" + json::to_compact(u1) + "', notices_json = '[" +
       json::to_compact(n1) + "]', error = 'old'");
  // The three empty arguments are usage, error and notices. No usage and an empty notice list mean
  // "keep what is stored", while no error means "erase the stored one".
  auto kept = on([&](db::Connection& c) { return finish_assistant_run(c, run.id, S::Completed, {}, {}, {}); });
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->usage, u1);
  EXPECT_THAT(kept->notices, ElementsAre(n1));
  EXPECT_FALSE(kept->error);
  EXPECT_TRUE(kept->completed_at);
}

TEST_F(Runs, FinishReplacesUsageAndTheWholeNoticeList) {
  auto session = new_session();
  auto run = new_run(session);
  ar::RunUsage u{7, {}, {}, {}};
  ar::RunNotice n2{ar::RunNoticeKind::CommandDenied, "rm", 9};
  // A value that is given replaces the stored one as a whole. The notice list afterwards holds n2
  // alone, and the error arrives in two members, its text and its kind.
  auto done = on([&](db::Connection& c) {
    return finish_assistant_run(c, run.id, S::Failed, u, Error{ErrorKind::RateLimited, "boom"}, {n2});
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->usage, u);
  EXPECT_THAT(done->notices, ElementsAre(n2));
  EXPECT_EQ(done->error, "boom");
  EXPECT_EQ(done->error_kind, ErrorKind::RateLimited);
}

// The kind is stored by its name; one this build does not know, or none at all (a run
// stored before kinds were), reads as none. A cancel erases it with the error.
TEST_F(Runs, TheErrorKindIsStoredByNameAndAnUnknownOneReadsAsNone) {
  auto session = new_session();
  auto run = new_run(session);
  ASSERT_TRUE(on([&](db::Connection& c) {
    return finish_assistant_run(c, run.id, S::Failed, {}, Error{ErrorKind::ContextWindowExceeded, "big"}, {});
  }));
  EXPECT_EQ(texts("SELECT error_kind FROM assistant_runs"), std::vector<std::string>{"context_window_exceeded"});
  // The first entry carries its own SQL quotes and the second is the bare keyword, so both can be
  // put into the same statement.
  for (const char* stored : {"'usage_limited'", "NULL"}) {
    exec(std::string("UPDATE assistant_runs SET error_kind = ") + stored);
    auto loaded = on([&](db::Connection& c) { return load_assistant_run(c, run.id); });
    ASSERT_TRUE(loaded && *loaded) << stored;
    EXPECT_EQ((*loaded)->error, "big");
    EXPECT_FALSE((*loaded)->error_kind) << stored;
  }
  auto other = new_run(session);
  ASSERT_TRUE(on([&](db::Connection& c) { return update_assistant_run_status(c, other.id, S::Running, {}); }));
  // Plants an error and its kind in a run that is still active. The cancel only writes to an
  // active run, and only with these values present can the checks show that it erases both.
  exec("UPDATE assistant_runs SET error = 'x', error_kind = 'rate_limited' WHERE id = '" + other.id + "'");
  auto cancelled = on([&](db::Connection& c) { return cancel_assistant_run_if_active(c, other.id); });
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->run.error);
  EXPECT_FALSE(cancelled->run.error_kind);
}

// A run that ended stays as it ended: a late update from a slow task or a racing cancel
// writes nothing. Completed with warnings may still be cancelled.
TEST_F(Runs, ALateStatusUpdateNeverOverwritesAnEndedRun) {
  struct Case {
    S ended;
    S late;
    S stays;
  };
  // Completed with warnings appears twice because the late status decides there: Running leaves
  // the run alone, Cancelled replaces the ending.
  const Case cases[] = {
      {S::Completed, S::Running, S::Completed},
      {S::Failed, S::Cancelled, S::Failed},
      {S::Cancelled, S::Completed, S::Cancelled},
      {S::CompletedWithWarnings, S::Running, S::CompletedWithWarnings},
      {S::CompletedWithWarnings, S::Cancelled, S::Cancelled},
  };
  auto session = new_session();
  for (const auto& c : cases) {
    auto run = new_run(session);
    // Each first ending carries the error "e", even a completed one, as a mark. A late write that
    // got through without an error would erase it.
    auto ended = on([&](db::Connection& conn) {
      return finish_assistant_run(conn, run.id, c.ended, {}, Error{ErrorKind::Other, "e"}, {});
    });
    ASSERT_TRUE(ended) << ended.error();
    // The late status is tried through both writing functions. A refused write is no failure: the
    // call succeeds, and the finish returns the run as it is stored.
    auto by_status = on([&](db::Connection& conn) { return update_assistant_run_status(conn, run.id, c.late, {}); });
    ASSERT_TRUE(by_status) << by_status.error();
    auto by_finish = on([&](db::Connection& conn) { return finish_assistant_run(conn, run.id, c.late, {}, {}, {}); });
    ASSERT_TRUE(by_finish) << by_finish.error();
    EXPECT_EQ(by_finish->status, c.stays) << json::to_compact(c.ended) << " then " << json::to_compact(c.late);
    // Where the cancel was let through, the error and the time may rightly change, so they are
    // compared only for runs that kept their ending.
    if (c.stays == c.ended) {
      EXPECT_EQ(by_finish->error, "e");
      EXPECT_EQ(by_finish->completed_at, ended->completed_at);
    }
  }
}

TEST_F(Runs, EveryEndingStatusStampsTheCompletionTimeAndActiveOnesKeepIt) {
  auto session = new_session();
  for (S s : {S::Completed, S::CompletedWithWarnings, S::Failed, S::Cancelled}) {
    auto run = new_run(session);
    auto r = on([&](db::Connection& c) { return update_assistant_run_status(c, run.id, s, {}); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->completed_at) << json::to_compact(s);
  }
  // The other half: a status that leaves the run active sets no completion time, but an update
  // given no error still erases the stored one. Queued to Queued counts as such an update too.
  for (S s : {S::Queued, S::Running, S::WaitingForTool}) {
    auto run = new_run(session, S::Queued);
    exec("UPDATE assistant_runs SET error = 'x' WHERE id = '" + run.id + "'");
    auto r = on([&](db::Connection& c) { return update_assistant_run_status(c, run.id, s, {}); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->completed_at) << json::to_compact(s);
    EXPECT_FALSE(r->error);
  }
}

TEST_F(Runs, WritesOfAnUnknownRunFailInTheReload) {
  // An update that matches no row is not an error in SQL, so the unknown id is noticed only when
  // the run is read back. The plain load at the end reports the same situation as an empty result
  // without an error.
  auto f = on([](db::Connection& c) { return finish_assistant_run(c, "nope", S::Completed, {}, {}, {}); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text,
            "Failed to load completed run: no rows returned by a query that expected to return at least one row");
  auto u = on([](db::Connection& c) { return update_assistant_run_status(c, "nope", S::Failed, {}); });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text,
            "Failed to load updated run: no rows returned by a query that expected to return at least one row");
  auto l = on([](db::Connection& c) { return load_assistant_run(c, "nope"); });
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
}

TEST_F(Runs, BusyMeansAQueuedRunningOrWaitingRunStoredQuoted) {
  auto session = new_session();
  auto busy = [&] { return *on([&](db::Connection& c) { return count_active_assistant_runs(c, session); }); };
  EXPECT_FALSE(busy());
  // Four ended runs in the same session must not make it busy.
  for (S s : {S::Completed, S::CompletedWithWarnings, S::Failed, S::Cancelled}) new_run(session, s);
  EXPECT_FALSE(busy());
  // Stores the status as running without the JSON quotes. The queries look for the quoted text, so
  // this row does not count as active, and the active load further down passes over it as well.
  exec(R"(INSERT INTO assistant_runs VALUES ('bare', ')" + session +
       R"(', 'running', '"retry"', 'c', 'p', 'm', NULL, NULL, NULL, 5, NULL, NULL))");
  EXPECT_FALSE(busy());
  auto waiting = new_run(session, S::WaitingForTool);
  EXPECT_TRUE(busy());
  auto active = on([&](db::Connection& c) { return load_active_assistant_run(c, session); });
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, waiting.id);
}

// The SQL and is_active() read one list: every status agrees in the busy test, the active
// load and the cancel.
TEST_F(Runs, TheQueriesAndIsActiveAgreeOnEveryStatus) {
  for (S s :
       {S::Queued, S::Running, S::WaitingForTool, S::Completed, S::CompletedWithWarnings, S::Failed, S::Cancelled}) {
    SCOPED_TRACE(std::string(json::enum_name(s)));
    // Every status gets a session of its own, since a run left active by an earlier round would
    // make the session busy.
    auto session = new_session();
    auto run = new_run(session, s);
    EXPECT_EQ(*on([&](db::Connection& c) { return count_active_assistant_runs(c, session); }), ar::is_active(s));
    auto active = on([&](db::Connection& c) { return load_active_assistant_run(c, session); });
    ASSERT_TRUE(active);
    EXPECT_EQ(active->has_value(), ar::is_active(s));
    // Cancelling a run that has already ended succeeds too; only the changed flag tells that
    // nothing was written.
    auto cancelled = on([&](db::Connection& c) { return cancel_assistant_run_if_active(c, run.id); });
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->changed, ar::is_active(s));
  }
}

TEST_F(Runs, ListingIsNewestFirstAndTiesInReverseInsertionOrder) {
  auto session = new_session(), other = new_session();
  auto a = new_run(session), b = new_run(session), c = new_run(session);
  new_run(other);
  // All runs start at 10 and then a is moved to 11. So a comes first, and c stands before b
  // because of the two tied runs it was inserted later. The run of the other session must not show
  // up.
  exec("UPDATE assistant_runs SET started_at = 10");
  exec("UPDATE assistant_runs SET started_at = 11 WHERE id = '" + a.id + "'");
  auto runs = on([&](db::Connection& conn) { return list_assistant_runs(conn, session); });
  ASSERT_TRUE(runs);
  EXPECT_THAT(ids_of(*runs), ElementsAre(a.id, c.id, b.id));
}

// The session's timestamp moves with the run in one transaction: a refused touch leaves
// no run behind.
TEST_F(Runs, ARunIsStoredOnlyTogetherWithItsSessionTouch) {
  auto session = new_session();
  auto run = new_run(session);
  // The trigger makes the second write of the transaction fail. It is created after the first run
  // is stored, because that insert has to touch the session as well.
  exec(
      "CREATE TRIGGER no_touch BEFORE UPDATE OF updated_at ON assistant_sessions "
      "BEGIN SELECT RAISE(ABORT, 'touch refused'); END");
  NewRun r{session, S::Queued, ar::RunTrigger::Retry, "c", "p", "m", {}, {}};
  auto created = on([&](db::Connection& c) { return insert_assistant_run(c, r); });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "Failed to update assistant session timestamp: touch refused");
  // The one row is the run made before the trigger; the refused insert was undone.
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_runs"), 1);
  // Finishing a run touches the session in the same way, so here the new status is undone and the
  // run is still stored as running.
  auto finished = on([&](db::Connection& c) { return finish_assistant_run(c, run.id, S::Completed, {}, {}, {}); });
  ASSERT_FALSE(finished);
  EXPECT_EQ(texts("SELECT status FROM assistant_runs"), std::vector<std::string>{R"("running")"});
}

// Looking for an active run and inserting the new one must act as one step. If they were separate,
// two threads could both find the session idle and both insert.
TEST_F(Runs, ManyCallersStartingARunOnAnIdleSessionMakeExactlyOne) {
  auto session = new_session();
  NewRun r{session, S::Queued, ar::RunTrigger::UserMessage, "c", "p", "m", {}, {}};
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto got = db.run_blocking([&](db::Connection& c) { return insert_assistant_run_if_idle(c, r); });
      // A failed assertion only leaves this thread's function, and the two counters would then add
      // up to less than eight.
      ASSERT_TRUE(got) << got.error();
      (*got ? created : refused)++;
    });
  // The threads use the request and the counters by reference, so they must all have ended before
  // the counts are read and these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_runs"), 1);
}

}  // namespace
}  // namespace runs_test
}  // namespace vexa::assistant::repository
