/*
 * Checks how tool calls are stored, updated, failed and looked up. A call belongs to a run and a
 * session, and its id is unique only within its run, so updates name both the run and the call.
 * The fixture provides one session with one run, and tests add others to see that rows of a
 * different run or session are left out. Some rows are written by SQL because the insert function
 * would not store them in that form.
 */
#include <gmock/gmock.h>

#include "assistant/repository/fixture.hpp"
#include "assistant/repository/tool_calls.hpp"

namespace vexa::assistant::repository {
namespace tool_calls_test {
namespace {

using ::testing::ElementsAre;
using T = ar::ToolCallStatus;

// Gives each test a fresh session and run, and wraps the two writing functions so that a test
// states only the values it cares about.
class ToolCalls : public Repo {
 protected:
  // Must stay above run: members are set up in the order they are declared, and the run is created
  // in this session.
  std::string session = new_session();
  ar::AssistantRun run = new_run(session);

  // An empty session name means the fixture's own session. Failure is thrown because ASSERT macros
  // work only in functions that return nothing; an exception also stops the calling test.
  ar::AssistantToolCall insert(const std::string& id, const std::string& run_id, T status = T::Running,
                               const std::string& in_session = "") {
    auto call = on([&](db::Connection& c) {
      return insert_assistant_tool_call(c, id, run_id, in_session.empty() ? session : in_session, "shell",
                                        {{"cmd", id}}, status);
    });
    if (!call) throw std::runtime_error(call.error().text);
    return *call;
  }
  // Passes the result on unopened, as some tests expect the update to fail.
  Result<ar::AssistantToolCall> update(const std::string& run_id, const std::string& id, T status,
                                       std::optional<nlohmann::json> result, std::optional<std::string> error) {
    return on([&](db::Connection& c) { return update_assistant_tool_call(c, run_id, id, status, result, error); });
  }
};

TEST_F(ToolCalls, InsertStoresNoOutcomeAndUpdatesStampOnlyEndings) {
  auto call = insert("call_1", run.id);
  EXPECT_FALSE(call.result);
  EXPECT_FALSE(call.completed_at);
  EXPECT_EQ(number("SELECT started_at FROM assistant_tool_calls"), call.started_at);
  // Each NULL is replaced by a word, since joining text with NULL would make the whole expression
  // NULL.
  EXPECT_EQ(
      texts("SELECT COALESCE(result_json, 'NULL') || COALESCE(error, 'NULL') || status FROM assistant_tool_calls"),
      std::vector<std::string>{R"(NULLNULL"running")"});

  auto done = update(run.id, "call_1", T::Completed, nlohmann::json{{"ok", true}}, {});
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->completed_at);
  EXPECT_EQ(done->id, "call_1");
  // Moves the stored time back to 1, so that a new stamp can be told from the old one even if both
  // updates fall in the same millisecond.
  exec("UPDATE assistant_tool_calls SET completed_at = 1");
  // A second ending stamps the time again, and the result of the first ending goes because none is
  // given.
  auto failed = update(run.id, "call_1", T::Failed, {}, "later");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->result);
  EXPECT_GT(*failed->completed_at, 1);
  // Going back to Running erases the error but keeps the earlier completion time: only an ending
  // writes that column.
  auto back = update(run.id, "call_1", T::Running, {}, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->completed_at, failed->completed_at);
  EXPECT_FALSE(back->error);

  auto missing = update(run.id, "call_9", T::Completed, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "Failed to load updated tool call: no rows returned by a query that expected to return at least one row");
}

// Models number their calls per reply ("call_1" again and again): the same id in two runs
// is two tool calls, each updated on its own.
TEST_F(ToolCalls, TwoRunsMayUseTheSameCallId) {
  auto second = new_run(session);
  insert("call_1", run.id);
  insert("call_1", second.id);
  // Names the second run, so the call of the same id in the first run must still be running
  // afterwards.
  ASSERT_TRUE(update(second.id, "call_1", T::Completed, "second", {}));
  auto all = on([&](db::Connection& c) { return list_assistant_tool_calls(c, session, std::nullopt); });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "call_1");
  EXPECT_EQ((*all)[0].status, T::Running);
  EXPECT_EQ((*all)[1].id, "call_1");
  EXPECT_EQ((*all)[1].result, nlohmann::json("second"));
  // Within one run the id is still one call.
  auto again = on([&](db::Connection& c) {
    return insert_assistant_tool_call(c, "call_1", run.id, session, "shell", {}, T::Running);
  });
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text, ::testing::StartsWith("Failed to create tool call: UNIQUE constraint failed"));
}

TEST_F(ToolCalls, RowsStoredUnderTheCallIdAloneStillUpdateAndList) {
  // Written by SQL with the bare call id in the first column. The update must find such a row by
  // run and call id as well, and give the id back unchanged.
  exec(R"(INSERT INTO assistant_tool_calls VALUES ('legacy', ')" + run.id + "', '" + session +
       R"(', 'ls', '{}', '"running"', NULL, NULL, 3, NULL))");
  auto done = update(run.id, "legacy", T::Completed, 1, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->id, "legacy");
  EXPECT_EQ(done->status, T::Completed);
}

TEST_F(ToolCalls, FailOpenCallsTouchesOnlyPendingAndRunningOldestFirst) {
  for (auto [id, status] : {std::pair{"a", T::Running}, {"b", T::Completed}, {"c", T::Pending}, {"d", T::Failed}})
    insert(id, run.id, status);
  // Later rows get earlier start times: in a fresh table a gets 99 and c gets 97. The expected
  // order c, a can therefore not come from insertion order.
  exec("UPDATE assistant_tool_calls SET started_at = 100 - rowid");  // c starts before a
  // Its status lacks the JSON quotes, so it does not match as running. It has the earliest start
  // of all and would head the list if it did.
  exec(R"(INSERT INTO assistant_tool_calls VALUES ('bare', ')" + run.id + "', '" + session +
       R"(', 'ls', '{}', 'running', NULL, NULL, 3, NULL))");
  auto failed = on([&](db::Connection& c) { return fail_open_tool_calls(c, run.id, "run cancelled"); });
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_THAT(ids_of(*failed), ElementsAre("c", "a"));
  for (const auto& call : *failed) {
    EXPECT_EQ(call.status, T::Failed);
    EXPECT_EQ(call.error, "run cancelled");
    EXPECT_TRUE(call.completed_at);
  }
  // In insertion order: a and c were failed by the call, b kept its ending, d had failed from the
  // start, and the unquoted row is untouched.
  EXPECT_EQ(texts("SELECT status FROM assistant_tool_calls ORDER BY rowid"),
            (std::vector<std::string>{R"("failed")", R"("completed")", R"("failed")", R"("failed")", "running"}));
  // No call is open any more, which gives an empty list and not an error.
  auto none = on([&](db::Connection& c) { return fail_open_tool_calls(c, run.id, "again"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ToolCalls, ListingsFilterBySessionAndRunInStartOrder) {
  auto other_session = new_session();
  auto other_run = new_run(other_session);
  auto second = new_run(session);
  insert("x", run.id);
  insert("y", second.id);
  insert("z", run.id);
  insert("w", other_run.id, T::Running, other_session);
  // Equal start times leave insertion order to decide, here the oldest first.
  exec("UPDATE assistant_tool_calls SET started_at = 5");
  auto of_run = on([&](db::Connection& c) { return list_assistant_tool_calls(c, session, run.id); });
  EXPECT_THAT(ids_of(*of_run), ElementsAre("x", "z"));
  auto of_session = on([&](db::Connection& c) { return list_assistant_tool_calls(c, session, std::nullopt); });
  EXPECT_THAT(ids_of(*of_session), ElementsAre("x", "y", "z"));
  // The run exists but belongs to another session. Both conditions must hold, so nothing is found.
  auto foreign = on([&](db::Connection& c) { return list_assistant_tool_calls(c, session, other_run.id); });
  EXPECT_TRUE(foreign->empty());
}

TEST_F(ToolCalls, LookupByCallIdsFindsEveryRunsCallOfTheGivenSessionsOnly) {
  auto other_session = new_session();
  auto other_run = new_run(other_session);
  auto second = new_run(session);
  insert("call_1", run.id);
  insert("call_1", second.id);
  insert("call_1:x", run.id);  // shares the prefix, is another call
  insert("call_2", run.id);
  insert("call_1", other_run.id, T::Running, other_session);
  // Starts at 0, ahead of the other calls, so it must come first in the result although it was
  // inserted last.
  exec(R"(INSERT INTO assistant_tool_calls VALUES ('old', ')" + run.id + "', '" + session +
       R"(', 'ls', '{}', '"running"', NULL, NULL, 0, NULL))");
  // An id without a call is passed over silently. The three hits are the old row and call_1 of
  // both runs; the call_1 of the other session does not count.
  auto found =
      on([&](db::Connection& c) { return list_tool_calls_by_ids(c, {session}, {"call_1", "old", "missing"}); });
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].id, "old");
  EXPECT_EQ((*found)[1].run_id, run.id);
  EXPECT_EQ((*found)[2].run_id, second.id);
  for (const auto& call : *found) EXPECT_EQ(call.session_id, session);
}

}  // namespace
}  // namespace tool_calls_test
}  // namespace vexa::assistant::repository
