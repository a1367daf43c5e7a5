/*
 * Runs the message functions of the repository against a database and checks both what they return
 * and what the tables hold afterwards. Calls go through on(), which hands each lambda a
 * connection, while exec(), texts() and number() go around the repository with plain SQL to set up
 * states and read raw columns. Triggers that abort a statement force a failure halfway through an
 * operation, so a surviving row tells whether the whole operation was undone. The second half
 * walks pages from the newest messages back to the oldest, feeding each page's cursor into the
 * next request.
 */
#include <gmock/gmock.h>

#include "assistant/repository/fixture.hpp"
#include "assistant/repository/tool_calls.hpp"

namespace vexa::assistant::repository {
namespace messages_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

using Messages = Repo;

TEST_F(Messages, InsertStoresQuotedRoleAndMetadataNullOnlyWhenGiven) {
  auto session = new_session();
  auto plain = new_message(session);
  auto with_null = on([&](db::Connection& c) {
    // nlohmann::json() is a JSON null that is present, unlike leaving the metadata out. It has to
    // be stored as the text null, while absent metadata becomes SQL NULL.
    return insert_assistant_message(c, session, ar::MessageRole::Assistant, {}, nlohmann::json());
  });
  ASSERT_TRUE(with_null);
  // COALESCE turns SQL NULL into upper-case NULL, so it can be told from the lower-case JSON text
  // null. The role is stored as a JSON string, quotes included.
  EXPECT_EQ(texts("SELECT role || ' ' || content_json || ' ' || COALESCE(provider_metadata_json, 'NULL') "
                  "FROM assistant_messages ORDER BY rowid"),
            (std::vector<std::string>{R"("user" [{"type":"text","text":"hi"}] NULL)", R"("assistant" [] null)"}));
  auto loaded = on([&](db::Connection& c) { return load_assistant_message(c, with_null->id); });
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE((*loaded)->provider_metadata);
  EXPECT_EQ(json::to_compact(**loaded), json::to_compact(*with_null));
  // An unknown id is no error: the load succeeds with an empty optional, and listing an unknown
  // session succeeds with an empty list.
  auto none = on([](db::Connection& c) { return load_assistant_message(c, "nope"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = on([](db::Connection& c) { return list_assistant_messages(c, "nope"); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Messages, AMessageOfAnUnknownSessionIsRefusedAndNothingIsTouched) {
  // The refusal comes from the foreign key on the session, so it depends on the connection
  // enforcing foreign keys, which SQLite does only when told to. The database's own text follows
  // the repository's prefix.
  auto m = on([](db::Connection& c) { return insert_assistant_message(c, "nope", ar::MessageRole::User, {}, {}); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "Failed to create assistant message: FOREIGN KEY constraint failed");
}

TEST_F(Messages, AMessageIsStoredOnlyTogetherWithItsSessionTouch) {
  auto session = new_session();
  // Aborts the statement that sets updated_at. The error then names the timestamp step, and the
  // count of 0 shows that the message insert was undone with it.
  exec(
      "CREATE TRIGGER no_touch BEFORE UPDATE OF updated_at ON assistant_sessions "
      "BEGIN SELECT RAISE(ABORT, 'touch refused'); END");
  auto m = on([&](db::Connection& c) { return insert_assistant_message(c, session, ar::MessageRole::User, {}, {}); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "Failed to update assistant session timestamp: touch refused");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_messages"), 0);
}

TEST_F(Messages, MessagesOfOneMillisecondKeepTheOrderTheyWereStoredIn) {
  auto session = new_session();
  std::vector<std::string> stored;
  for (int i = 0; i < 20; ++i) stored.push_back(new_message(session, std::to_string(i)).id);
  // With every created_at equal, time can't order the rows. The list needs a second sort key that
  // follows insertion, and twenty rows make a lucky match practically impossible.
  exec("UPDATE assistant_messages SET created_at = 1000");
  auto listed = on([&](db::Connection& c) { return list_assistant_messages(c, session); });
  ASSERT_TRUE(listed);
  EXPECT_THAT(ids_of(*listed), ElementsAreArray(stored));
}

TEST_F(Messages, DeleteTakesTheQueueRowAlongAndUpdateReplacesTheContent) {
  auto session = new_session();
  auto m = new_message(session);
  // Values are given by position, so a column added to or moved in this table breaks the
  // statement.
  exec("INSERT INTO assistant_message_queue VALUES ('" + m.id + "', '" + session + "', 'c', 'pending', 1, NULL, NULL)");
  ASSERT_TRUE(on([&](db::Connection& c) { return delete_assistant_message(c, m.id); }));
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_message_queue"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_messages"), 0);
  // Deleting the same id again still succeeds, so callers may repeat a delete without checking
  // first.
  ASSERT_TRUE(on([&](db::Connection& c) { return delete_assistant_message(c, m.id); }));

  auto n = new_message(session);
  auto emptied = on([&](db::Connection& c) { return update_assistant_message_content(c, n.id, {}); });
  ASSERT_TRUE(emptied) << emptied.error();
  EXPECT_TRUE(emptied->content.empty());
  EXPECT_EQ(texts("SELECT content_json FROM assistant_messages"), std::vector<std::string>{"[]"});
  // Unlike a load, an update of an unknown id fails. The error arises when the updated row is read
  // back and none is found.
  auto ghost = on([](db::Connection& c) { return update_assistant_message_content(c, "nope", {}); });
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().text,
            "Failed to load updated message: no rows returned by a query that expected to return at least one row");
}

TEST_F(Messages, AFailedDeleteLeavesBothRows) {
  auto session = new_session();
  auto m = new_message(session);
  exec("INSERT INTO assistant_message_queue VALUES ('" + m.id + "', '" + session + "', 'c', 'pending', 1, NULL, NULL)");
  // The message row can't be deleted, so the queue row must survive too. Removing the queue row in
  // a step of its own would leave a count of 0 here.
  exec("CREATE TRIGGER keep BEFORE DELETE ON assistant_messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto st = on([&](db::Connection& c) { return delete_assistant_message(c, m.id); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Failed to delete assistant message: kept");
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_message_queue"), 1);
}

// ---------------------------------------------------------------- pages

class Pages : public Repo {
 protected:
  // Returns the ids in the order stored: ids[0] is the oldest message and the last entry the
  // newest. The page tests index into this list.
  std::vector<std::string> add(const std::string& session, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(new_message(session, "m" + std::to_string(i)).id);
    return ids;
  }
  // Leaving out the limit tests the default page size, which the tests below pin at 100. A failed
  // load throws, so tests can use the page directly. The request takes the cursor before the
  // limit, the reverse of the parameters here.
  ar::MessagePage page(const std::string& session, std::optional<std::uint32_t> limit = {},
                       std::optional<ar::AssistantMessageCursor> before = {}, bool ancestors = false) {
    ar::LoadSessionMessagesPageRequest r{session, before, limit, ancestors};
    auto p = on([&](db::Connection& c) { return load_session_messages_page(c, r); });
    if (!p) throw std::runtime_error(p.error().text);
    return *p;
  }
  // Half-open range: slice(ids, 1, 101) gives ids[1] to ids[100]. Nothing is range-checked, so to
  // must not exceed the size of v.
  static std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t to) {
    return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to)};
  }
};

TEST_F(Pages, AHundredAndOneMessagesTakeTwoPages) {
  auto s = new_session();
  auto ids = add(s, 101);
  auto first = page(s);
  // The first page holds the newest 100 of 101, listed oldest first. Its cursor names the oldest
  // message shown, ids[1], and the next page takes what lies strictly before it, which is just
  // ids[0].
  EXPECT_THAT(ids_of(first.messages), ElementsAreArray(slice(ids, 1, 101)));
  EXPECT_TRUE(first.has_more);
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(first.next_cursor->message_id, ids[1]);
  EXPECT_EQ(first.total_count, 101u);
  auto second = page(s, {}, first.next_cursor);
  EXPECT_THAT(ids_of(second.messages), ElementsAre(ids[0]));
  EXPECT_FALSE(second.has_more);
  EXPECT_FALSE(second.next_cursor);

  // A limit of 0 is raised to one message instead of giving an empty page, which could never
  // advance a cursor.
  EXPECT_EQ(page(s, 0).messages.size(), 1u);
  EXPECT_EQ(page(s, 1000).messages.size(), 101u);
}

TEST_F(Pages, ExactlyAPageHasNoMoreAndAnEmptySessionHasNothing) {
  auto s = new_session(), empty = new_session();
  add(s, 100);
  auto p = page(s);
  EXPECT_EQ(p.messages.size(), 100u);
  // A full page alone doesn't mean there is more. With exactly 100 messages, has_more must be
  // false and no cursor may be given.
  EXPECT_FALSE(p.has_more);
  EXPECT_FALSE(p.next_cursor);
  auto e = page(empty);
  EXPECT_TRUE(e.messages.empty() && e.tool_calls.empty() && !e.has_more && !e.next_cursor);
  EXPECT_EQ(e.total_count, 0u);
}

TEST_F(Pages, MessagesOfOneMillisecondPageInStoredOrderWithoutGapsOrRepeats) {
  auto s = new_session();
  auto ids = add(s, 7);
  // All seven share one timestamp, so a cursor that compared time alone would skip or repeat
  // messages. Pages of three arrive as ids 4 to 6, then 1 to 3, then 0.
  exec("UPDATE assistant_messages SET created_at = 5");
  std::vector<std::string> seen;
  std::optional<ar::AssistantMessageCursor> cursor;
  for (;;) {
    auto p = page(s, 3, cursor);
    auto got = ids_of(p.messages);
    // Pages run backwards in time but each is in ascending order, so every page goes in front of
    // what was already seen.
    seen.insert(seen.begin(), got.begin(), got.end());
    if (!p.has_more) break;
    cursor = p.next_cursor;
  }
  EXPECT_THAT(seen, ElementsAreArray(ids));
}

TEST_F(Pages, ACursorWhoseMessageWasDeletedKeepsAllOfItsMillisecond) {
  auto s = new_session();
  auto ids = add(s, 5);
  // The first message gets time 1 and the other four time 5. A page of two shows ids[3] and
  // ids[4], so the cursor names ids[3], which is then deleted. Its place among equal times is
  // lost, so ids[4] comes again rather than ids[1] or ids[2] being missed.
  exec("UPDATE assistant_messages SET created_at = CASE rowid WHEN 1 THEN 1 ELSE 5 END");
  auto first = page(s, 2);
  ASSERT_TRUE(first.next_cursor);
  exec("DELETE FROM assistant_messages WHERE id = '" + first.next_cursor->message_id + "'");
  auto rest = page(s, 10, first.next_cursor);
  // Everything but the deleted message, the newest two included: nothing is skipped.
  std::vector<std::string> expected;
  for (const auto& id : ids)
    if (id != first.next_cursor->message_id) expected.push_back(id);
  EXPECT_THAT(ids_of(rest.messages), ElementsAreArray(expected));
}

TEST_F(Pages, AncestorsContinueThePageIntoTheParent) {
  auto parent = new_session(), child = new_session();
  auto older = add(parent, 5);
  auto newer = add(child, 3);
  ASSERT_TRUE(on([&](db::Connection& c) { return insert_session_rotation_link(c, child, parent); }));
  auto p = page(child, 4, {}, true);
  // The child has only three messages, so the fourth place goes to the parent's newest. The cursor
  // then carries the parent's session id, and the next request continues there although it still
  // names the child. The total counts both sessions, 5 + 3 = 8.
  EXPECT_THAT(ids_of(p.messages), ElementsAre(older[4], newer[0], newer[1], newer[2]));
  EXPECT_TRUE(p.has_more);
  ASSERT_TRUE(p.next_cursor);
  EXPECT_EQ(p.next_cursor->session_id, parent);
  EXPECT_EQ(p.total_count, 8u);
  auto next = page(child, 4, p.next_cursor, true);
  EXPECT_THAT(ids_of(next.messages), ElementsAreArray(slice(older, 0, 4)));
  EXPECT_FALSE(next.has_more);

  auto alone = page(child, 4);
  EXPECT_EQ(alone.messages.size(), 3u);
  EXPECT_FALSE(alone.has_more);
  EXPECT_EQ(alone.total_count, 3u);
}

TEST_F(Pages, AFullChildWithAnEmptyParentStillPointsAtIt) {
  auto parent = new_session(), child = new_session();
  add(child, 2);
  ASSERT_TRUE(on([&](db::Connection& c) { return insert_session_rotation_link(c, child, parent); }));
  auto p = page(child, 2, {}, true);
  // With ancestors, has_more can be true although the parent turns out empty, so a caller must
  // accept an empty last page.
  EXPECT_TRUE(p.has_more);
  auto next = page(child, 2, p.next_cursor, true);
  EXPECT_TRUE(next.messages.empty());
  EXPECT_FALSE(next.has_more);
}

TEST_F(Pages, ToolCallsOfThePageComeOnceEach) {
  auto s = new_session();
  auto run = new_run(s);
  // One call is named by two messages of the page, the use and its result, yet it may be listed
  // only once.
  ASSERT_TRUE(on([&](db::Connection& c) {
    return insert_assistant_tool_call(c, "call_1", run.id, s, "ls", {}, ar::ToolCallStatus::Running);
  }));
  ASSERT_TRUE(on([&](db::Connection& c) {
    return insert_assistant_message(c, s, ar::MessageRole::Assistant, {ar::ToolUsePart{"call_1", "ls", {}}}, {});
  }));
  ASSERT_TRUE(on([&](db::Connection& c) {
    return insert_assistant_message(c, s, ar::MessageRole::Tool, {ar::ToolResultPart{"call_1", 1, {}, {}}}, {});
  }));
  auto p = page(s);
  ASSERT_EQ(p.tool_calls.size(), 1u);
  EXPECT_EQ(p.tool_calls[0].id, "call_1");
}

TEST_F(Pages, AnUnreadableMessageIsLeftOutWithoutEndingThePaging) {
  auto s = new_session();
  auto ids = add(s, 5);
  // A bare word isn't valid JSON, so this role can't be parsed. The row still takes up a place:
  // the page of three covers ids[2] to ids[4] but returns two, without reaching back to ids[1] to
  // fill up.
  exec("UPDATE assistant_messages SET role = 'user' WHERE id = '" + ids[2] + "'");
  auto p = page(s, 3);
  EXPECT_THAT(ids_of(p.messages), ElementsAre(ids[3], ids[4]));
  ASSERT_TRUE(p.has_more);
  auto next = page(s, 3, p.next_cursor);
  EXPECT_THAT(ids_of(next.messages), ElementsAre(ids[0], ids[1]));
}

}  // namespace
}  // namespace messages_test
}  // namespace vexa::assistant::repository
