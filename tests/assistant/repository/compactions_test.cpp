/*
 * Runs the storing and loading of compactions against a real SQLite database from the `Repo`
 * fixture. Each fixture test starts with a session of two messages: `draft` describes a compaction
 * over them, `store` writes it with its summary message, and `latest` asks which one the
 * repository would pick. The last test needs no database, since it judges a message in memory by
 * role and metadata.
 */
#include <gtest/gtest.h>

#include "assistant/repository/compactions.hpp"
#include "assistant/repository/fixture.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::repository {
namespace compactions_test {
namespace {

class Compactions : public Repo {
 protected:
  // Initialisers run in declaration order once `Repo` has opened the database, so the session must
  // stay above the two messages that belong to it.
  std::string session = new_session();
  std::string first = new_message(session, "one").id;
  std::string last = new_message(session, "two").id;

  // Status, summary message and completion time are not set here, because storing fills them in.
  ar::AssistantCompaction draft(std::int64_t created_at = 100) {
    ar::AssistantCompaction k;
    k.id = new_uuid();
    k.session_id = session;
    k.trigger = ar::CompactionTrigger::Automatic;
    k.strategy = ar::CompactionStrategy::LocalSummary;
    k.source_from_message_id = first;
    k.source_to_message_id = last;
    k.protocol_id = "openai";
    k.model_id = "gpt";
    k.input_message_count = 2;
    k.created_at = created_at;
    return k;
  }
  // The `source` value in the metadata is what marks the message as a summary for
  // `is_compaction_summary_message`.
  Result<ar::CompactSessionResult> store(const ar::AssistantCompaction& k) {
    return on([&](db::Connection& c) {
      return store_session_compaction(c, k, {ar::TextPart{"summary"}},
                                      {{"source", "vexa-compaction"}, {"compactionId", k.id}});
    });
  }
  std::optional<std::string> latest() {
    auto k = on([&](db::Connection& c) { return load_latest_assistant_compaction(c, session); });
    // A failed load throws, so an empty return means only that no usable compaction was found.
    if (!k) throw std::runtime_error(k.error().text);
    return *k ? std::optional<std::string>((*k)->id) : std::nullopt;
  }
};

TEST_F(Compactions, StoringWritesTheCompletedRowAndItsSystemSummaryTogether) {
  auto stored = store(draft());
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->compaction && stored->summary_message);
  EXPECT_EQ(stored->compaction->status, ar::CompactionStatus::Completed);
  EXPECT_EQ(stored->compaction->summary_message_id, stored->summary_message->id);
  EXPECT_TRUE(stored->compaction->completed_at);
  EXPECT_EQ(stored->summary_message->role, ar::MessageRole::System);
  EXPECT_TRUE(is_compaction_summary_message(*stored->summary_message));
  EXPECT_EQ(texts("SELECT trigger || strategy || status FROM assistant_compactions"),
            std::vector<std::string>{R"("automatic""local_summary""completed")"});
  EXPECT_EQ(latest(), stored->compaction->id);
}

TEST_F(Compactions, AFailedStepLeavesNeitherRowNorSummary) {
  // The trigger aborts the update that completes the row, so the insert has already happened by
  // then. The counts show that it was undone: no compaction row, and only the two messages made by
  // the fixture.
  exec("CREATE TRIGGER stop BEFORE UPDATE ON assistant_compactions BEGIN SELECT RAISE(ABORT, 'stop'); END");
  auto stored = store(draft());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text, "Failed to complete assistant compaction: stop");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_compactions"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_messages"), 2);
}

TEST_F(Compactions, TheLatestUsableCompactionWins) {
  EXPECT_FALSE(latest());
  // A running compaction does not count, even when it is the only one.
  exec(
      "INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, source_to_message_id, "
      "protocol_id, model_id, created_at) VALUES ('r', '" +
      session + R"(', '"manual"', '"local_summary"', '"running"', ')" + last + "', 'p', 'm', 1)");
  EXPECT_FALSE(latest());
  auto a = store(draft(100)), b = store(draft(200)), c = store(draft(300));
  ASSERT_TRUE(a && b && c);
  // Completion times are overwritten to fix the order. At 50, `a` beats the other two at 40
  // although it was created first. Deleting its summary message rules it out, and the tie at 40
  // goes to `c`, created at 300 against 200.
  exec("UPDATE assistant_compactions SET completed_at = 50 WHERE id = '" + a->compaction->id + "'");
  exec("UPDATE assistant_compactions SET completed_at = 40 WHERE id IN ('" + b->compaction->id + "', '" +
       c->compaction->id + "')");
  EXPECT_EQ(latest(), a->compaction->id);
  ASSERT_TRUE(on([&](db::Connection& conn) { return delete_assistant_message(conn, a->summary_message->id); }));
  EXPECT_EQ(latest(), c->compaction->id);  // equal completion: the later created
}

// The source is compared by exact case, and metadata that is an array, a bare string or absent
// gives false, not an error.
TEST(CompactionSummaryMessage, NeedsTheSystemRoleAndTheExactSource) {
  struct Case {
    ar::MessageRole role;
    std::optional<nlohmann::json> metadata;
    bool summary;
  };
  using R = ar::MessageRole;
  const Case cases[] = {
      {R::System, nlohmann::json{{"source", "vexa-compaction"}, {"x", 1}}, true},
      {R::User, nlohmann::json{{"source", "vexa-compaction"}}, false},
      {R::Assistant, nlohmann::json{{"source", "vexa-compaction"}}, false},
      {R::System, nlohmann::json{{"source", "Vexa-Compaction"}}, false},
      {R::System, nlohmann::json{{"source", 1}}, false},
      {R::System, nlohmann::json::array({"vexa-compaction"}), false},
      {R::System, nlohmann::json("vexa-compaction"), false},
      {R::System, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ar::AssistantMessage m;
    m.role = c.role;
    m.provider_metadata = c.metadata;
    EXPECT_EQ(is_compaction_summary_message(m), c.summary) << (c.metadata ? c.metadata->dump() : "none");
  }
}

}  // namespace
}  // namespace compactions_test
}  // namespace vexa::assistant::repository
