/*
 * Checks what happens when a wait for the user's decision is dropped before an answer arrives.
 * Each test puts a request into its pending table, lets a scope object go out of scope, and then
 * looks at the run's cancellation token, the table, the receiving end and the recorded events.
 * Permission events come from tasks that run later, so the tests poll for them before they
 * compare. A disarmed scope, or one whose request is already gone, must stay silent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "assistant/decisions/withdrawal.hpp"
#include "support/test_app.hpp"

namespace vexa::assistant {
namespace withdrawal_test {
namespace {

using vexa::testing::TestApp;

// Gives copies of the matching events in the order they were recorded, counted from the start of
// the test. Later calls therefore return the earlier events again.
std::vector<RecordingSink::Item> events_named(TestApp& app, std::string_view prefix) {
  std::vector<RecordingSink::Item> out;
  for (auto& i : app.events().items())
    if (i.kind == "event" && i.name.starts_with(prefix)) out.push_back(i);
  return out;
}

// Withdrawals run as tasks of their own; wait (generously) for them to report.
std::vector<RecordingSink::Item> wait_events(TestApp& app, std::string_view prefix, std::size_t n) {
  // Returns once `n` events are there or five seconds have passed. It never fails by itself, so
  // callers must check the size before they index.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (events_named(app, prefix).size() < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return events_named(app, prefix);
}

// The id and workspace are taken by value because the coroutine may be suspended at the lock while
// its caller moves on.
rt::Task<void> add_permission(AppState& app, std::string id, std::optional<std::string> ws,
                              rt::OneShotSender<decisions::PermissionReply> reply) {
  auto& table = *app.pending_permissions;
  // insert_locked() expects the table's mutex to be held already. The guard lives to the end of
  // the coroutine and so covers the insertion.
  auto guard = co_await table.mutex.lock();
  decisions::PermissionRequest req;
  req.request_id = id;
  req.workspace_id = ws;
  req.command = "make";
  // The workspace is stored beside the request as well as in it. The sender moves into the entry,
  // so removing the entry also drops the only way to answer.
  table.insert_locked(id, {"run-1", req, ws, std::move(reply)});
}

rt::Task<std::size_t> pending_count(AppState& app) {
  auto guard = co_await app.pending_permissions->mutex.lock();
  co_return app.pending_permissions->requests.size();
}

TEST(Withdrawal, DroppedArmedGuardWithdrawsThePermissionRequest) {
  TestApp app;
  auto [tx, rx] = rt::make_oneshot<decisions::PermissionReply>(app.runtime().executor());
  // The second request shares the workspace, so the first withdrawal has to report a count of 1
  // and not 0.
  auto [tx2, rx2] = rt::make_oneshot<decisions::PermissionReply>(app.runtime().executor());
  vexa::testing::run_sync(app.runtime(), add_permission(app.state(), "req-1", "ws-1", std::move(tx)));
  vexa::testing::run_sync(app.runtime(), add_permission(app.state(), "req-2", "ws-1", std::move(tx2)));
  CancellationToken run_cancel;
  {
    decisions::PermissionWaitScope guard(assistant::decisions::decision_services(app.state()), "req-1", "ws-1",
                                         run_cancel);
  }
  // A dropped wait ends its run: nothing is left for it to wait for.
  EXPECT_TRUE(run_cancel.is_cancelled());
  // One withdrawal gives two events: the request is resolved, then the count still pending in its
  // workspace.
  auto seen = wait_events(app, "permissions://", 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "permissions://resolved");
  EXPECT_EQ(seen[0].json, R"({"requestId":"req-1"})");
  EXPECT_EQ(seen[1].name, "permissions://attention");
  EXPECT_EQ(seen[1].json, R"({"workspaceId":"ws-1","pendingCount":1})");
  EXPECT_EQ(vexa::testing::run_sync(app.runtime(), pending_count(app.state())), 1u);
  // The waiting side learns that no answer will come.
  EXPECT_FALSE(vexa::testing::run_sync(app.runtime(), rx.receive()));
  {
    // The token is already cancelled by the first scope; the second withdrawal must report all the
    // same.
    decisions::PermissionWaitScope guard(assistant::decisions::decision_services(app.state()), "req-2", "ws-1",
                                         run_cancel);
  }
  // The list still holds the first two events, so the second withdrawal's count is at index 3.
  seen = wait_events(app, "permissions://", 4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].json, R"({"workspaceId":"ws-1","pendingCount":0})");
}

TEST(Withdrawal, DisarmedOrAlreadyDecidedRequestsEmitNothing) {
  TestApp app;
  auto [tx, rx] = rt::make_oneshot<decisions::PermissionReply>(app.runtime().executor());
  // Only "req-z" is put into the table. "req-x" and "req-y" never are, which is how a request that
  // was already decided looks to a withdrawal.
  vexa::testing::run_sync(app.runtime(), add_permission(app.state(), "req-z", std::nullopt, std::move(tx)));
  CancellationToken run_cancel;
  {
    decisions::PermissionWaitScope guard(assistant::decisions::decision_services(app.state()), "req-x", "ws-1",
                                         run_cancel);
    // Disarming must prevent the cancellation as well as the withdrawal.
    guard.disarm();
  }
  EXPECT_FALSE(run_cancel.is_cancelled());
  // The user's decision took the request first: the withdrawal finds nothing.
  {
    decisions::PathGrantWaitScope guard(assistant::decisions::decision_services(app.state()), "req-y", "ws-1",
                                        CancellationToken{});
  }
  // Spawned after the others: once its events are in, theirs would be too.
  {
    decisions::PermissionWaitScope last(assistant::decisions::decision_services(app.state()), "req-z", std::nullopt,
                                        CancellationToken{});
  }
  auto seen = wait_events(app, "permissions://", 2);
  // Exactly two events, both for "req-z", mean that the other scopes added none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].json, R"({"requestId":"req-z"})");
  EXPECT_EQ(seen[1].json, R"({"workspaceId":null,"pendingCount":0})");
  EXPECT_TRUE(events_named(app, "path-grants://").empty());
}

TEST(Withdrawal, AskUserGuardClearsTheQuestionAndReportsItResolved) {
  TestApp app;
  records::AssistantSession session;
  session.id = "sess-a";
  session.context.workspace_id = "ws-2";
  auto [tx, rx] = rt::make_oneshot<decisions::AskUserReply>(app.runtime().executor());
  {
    // This table is reached through a free function and not through the app, and it is locked with
    // an ordinary mutex. The inner block releases that lock before the calls below use the table.
    auto& table = decisions::pending_ask_users();
    std::lock_guard lock(table.mutex);
    // The key is the question's id, but the entry keeps the session's id, which is what
    // has_pending_ask_user() is asked about.
    table.entries.emplace("q-1", decisions::PendingAskUser{session.id, std::move(tx)});
  }
  EXPECT_TRUE(decisions::has_pending_ask_user("sess-a"));
  CancellationToken run_cancel;
  {
    // The session and run are handed over because the event has to name them.
    decisions::PendingAskUserScope guard(app.state(), "q-1", session, "run-7", run_cancel);
  }
  // Checked without waiting: the question must be gone from the table as soon as the scope has
  // ended.
  EXPECT_FALSE(decisions::has_pending_ask_user("sess-a"));
  EXPECT_TRUE(run_cancel.is_cancelled());
  EXPECT_FALSE(vexa::testing::run_sync(app.runtime(), rx.receive()));
  auto seen = wait_events(app, "assistant://", 1);
  ASSERT_EQ(seen.size(), 1u);
  // Parsed, not compared as text, so other fields of the envelope may change without breaking this
  // test.
  auto env = nlohmann::json::parse(seen[0].json);
  EXPECT_EQ(env["sessionId"], "sess-a");
  EXPECT_EQ(env["runId"], "run-7");
  EXPECT_EQ(env["workspaceId"], "ws-2");
  EXPECT_EQ(env["event"]["type"], "ask_user_resolved");
  EXPECT_EQ(env["event"]["payload"]["pending_id"], "q-1");
}

}  // namespace
}  // namespace withdrawal_test
}  // namespace vexa::assistant
