// A run whose task ended while its database refused every write: the page is told once
// that it failed, at once, and its row is failed once the database takes writes again;
// a database that no longer holds the run at all (an older copy put back) only tells.
#include "assistant/runs/unstored_endings.hpp"

#include "assistant/engine/engine_fixture.hpp"
#include "db/connection.hpp"

namespace vexa::assistant::testing {
namespace unstored_endings_test {
namespace {

using runs::KnownRun;
using runs::UnstoredEndings;

struct UnstoredEndingsTest : EngineTest {
  // Another process holding the write lock: every write of ours fails once it has waited
  // out the busy timeout.
  db::Connection lock_writes() {
    auto c = db::Connection::open(root_ / ".vexa" / "data.sqlite");
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->exec("BEGIN IMMEDIATE"));
    return std::move(*c);
  }
  std::vector<nlohmann::json> run_failed_events() {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e["event"]["type"] == "run_failed") out.push_back(e["event"]["payload"]["run"]);
    return out;
  }
  KnownRun known(const std::string& run_id) { return KnownRun{session_, stored_run(run_id)}; }
};

TEST_F(UnstoredEndingsTest, TheRunFailsForThePageOnceAtOnceAndInItsRowWhenWritesReturn) {
  std::string run_id = send("hello");
  ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_run_status(
                                           *db_, run_id, records::RunStatus::Running, std::nullopt)));
  UnstoredEndings endings;
  auto writer = lock_writes();
  // No retries: the ending is left waiting at once.
  auto waits =
      run_sync(app_.runtime(), endings.settle(app_.state(), *db_, known(run_id), "persistence error: disk full", {}));
  EXPECT_EQ(waits, session_.id);
  auto told = run_failed_events();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["status"], "failed");
  EXPECT_EQ(told[0]["error"], "persistence error: disk full");
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Running);
  // What a reloaded page reads shows it as the page was told; the repair of a database
  // opened again would store it with the same reason.
  std::vector<records::AssistantRun> listed{stored_run(run_id)};
  endings.show_waiting(listed);
  EXPECT_EQ(listed[0].status, records::RunStatus::Failed);
  EXPECT_EQ(endings.waiting_error(run_id), "persistence error: disk full");

  // Still refused: the ending keeps waiting, and the session's decision hears why.
  auto refused = run_sync(app_.runtime(), endings.store_waiting(app_.state(), *db_, session_.id));
  EXPECT_FALSE(refused);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Running);

  ASSERT_TRUE(writer.exec("ROLLBACK"));
  ASSERT_TRUE(run_sync(app_.runtime(), endings.store_waiting(app_.state(), *db_, session_.id)));
  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Failed);
  EXPECT_EQ(stored.error, "persistence error: disk full");
  EXPECT_TRUE(stored.completed_at);
  // Stored once, told once: nothing is left for the next decision.
  EXPECT_EQ(run_failed_events().size(), 1u);
  EXPECT_FALSE(endings.waiting_run(run_id));
  ASSERT_TRUE(run_sync(app_.runtime(), endings.store_waiting(app_.state(), *db_, session_.id)));
  EXPECT_EQ(run_failed_events().size(), 1u);
}

TEST_F(UnstoredEndingsTest, ARunThatEndedByItselfIsLeftAlone) {
  std::string run_id = send("hello");
  ASSERT_TRUE(run(run_id));
  UnstoredEndings endings;
  std::size_t before = events().size();
  run_sync(app_.runtime(), endings.settle(app_.state(), *db_, known(run_id), "unused", {}));
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed);
}

TEST_F(UnstoredEndingsTest, ADatabaseThatNoLongerHoldsTheRunTellsItsEndOnceAndKeepsNothingWaiting) {
  std::string run_id = send("hello");
  KnownRun was = known(run_id);
  // An older copy of the database put back in place: it never had the run.
  ASSERT_TRUE(run_sync(app_.runtime(), db_->run([&](db::Connection& c) -> Status {
    auto st = c.prepare("DELETE FROM assistant_runs WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind(1, run_id);
    if (auto done = st->execute(); !done) return fail(done.error());
    return {};
  })));
  UnstoredEndings endings;
  auto waits = run_sync(app_.runtime(), endings.settle(app_.state(), *db_, was, "persistence error: gone", {}));
  EXPECT_FALSE(waits);
  auto told = run_failed_events();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["id"], run_id);
  EXPECT_EQ(told[0]["error"], "persistence error: gone");
  EXPECT_FALSE(endings.waiting_run(run_id));
}

}  // namespace
}  // namespace unstored_endings_test
}  // namespace vexa::assistant::testing
