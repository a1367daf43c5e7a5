#include <gmock/gmock.h>

#include "assistant/records/columns.hpp"
#include "assistant/repository/fixture.hpp"
#include "assistant/repository/message_stream.hpp"
#include "assistant/repository/messages.hpp"

namespace vexa::assistant::repository {
namespace message_stream_test {
namespace {

// The writer's side as a run holds it: the reply in memory, its stored copy following.
class Streaming : public Repo {
 protected:
  std::string session = new_session();
  ar::AssistantMessage reply = new_message(session, "", ar::MessageRole::Assistant);
  std::vector<ar::ContentPart> content{ar::TextPart{""}};

  MessageContentStream open_stream() {
    auto s =
        on([&](db::Connection& c) { return open_message_content_stream(c, reply.id, streamed_content_json(content)); });
    if (!s) throw std::runtime_error(s.error().text);
    return std::move(*s);
  }
  // A delta that extends the last part, appended in place or, when that cannot be, by a
  // whole write.
  // `room`: what the reply may still take, when a bound says.
  void append(MessageContentStream& s, std::string_view delta, std::optional<std::size_t> room = std::nullopt) {
    auto* text = std::get_if<ar::TextPart>(&content.back());
    (text ? text->text : std::get<ar::ThinkingPart>(content.back()).text) += delta;
    auto in_place = on([&](db::Connection& c) { return append_streamed_text(c, s, delta); });
    ASSERT_TRUE(in_place) << in_place.error();
    if (!*in_place) write_whole(s, room);
  }
  void write_whole(MessageContentStream& s, std::optional<std::size_t> room = std::nullopt) {
    auto st = on([&](db::Connection& c) { return write_streamed_content(c, s, streamed_content_json(content, room)); });
    ASSERT_TRUE(st) << st.error();
  }
  // Its storage class, whether it is JSON, where its first NUL byte is (0: none), its bytes.
  std::string stored_shape() {
    return texts(
               "SELECT typeof(content_json) || ' ' || json_valid(content_json) || ' ' || "
               "instr(CAST(content_json AS BLOB), x'00') || ' ' || length(CAST(content_json AS BLOB)) "
               "FROM assistant_messages WHERE id = '" +
               reply.id + "'")
        .at(0);
  }
  std::vector<ar::ContentPart> stored() {
    auto m = on([&](db::Connection& c) { return load_assistant_message(c, reply.id); });
    if (!m || !*m) throw std::runtime_error(m ? "gone" : m.error().text);
    return (*m)->content;
  }
  static std::string text_of(const std::vector<ar::ContentPart>& parts, std::size_t i) {
    if (auto* t = std::get_if<ar::TextPart>(&parts.at(i))) return t->text;
    return std::get<ar::ThinkingPart>(parts.at(i)).text;
  }
};

// What a reader loads while the reply streams is the reply so far; a character split
// across two deltas shows once both halves arrived.
TEST_F(Streaming, ReadersSeeTheReplySoFarAndEscapesAndSplitCharactersSurvive) {
  auto s = open_stream();
  const std::string euro = "\xE2\x82\xAC";
  append(s, "Say \"hi\"\n");
  append(s, "\\ tab\t ");
  append(s, euro.substr(0, 1));
  EXPECT_EQ(text_of(stored(), 0), "Say \"hi\"\n\\ tab\t ");
  // A whole write while the character is split holds its start back too.
  write_whole(s);
  EXPECT_EQ(text_of(stored(), 0), "Say \"hi\"\n\\ tab\t ");
  append(s, euro.substr(1));
  append(s, " done");
  std::string expect = "Say \"hi\"\n\\ tab\t " + euro + " done";
  EXPECT_EQ(text_of(stored(), 0), expect);

  ASSERT_TRUE(on([&](db::Connection& c) { return store_assistant_message_content(c, reply.id, content); }));
  EXPECT_EQ(texts("SELECT content_json FROM assistant_messages WHERE id = '" + reply.id + "'"),
            std::vector<std::string>{records::to_json_column(content)});
}

// The value is written whole only when its reserve runs out, and the reserve grows with
// the reply up to a mebibyte: a long reply costs a few whole writes, not one per delta,
// and the stored value stays near the size of its JSON.
TEST_F(Streaming, ALongReplyRewritesTheValueOnlyAFewTimesAndKeepsItsReserveBounded) {
  auto s = open_stream();
  std::string expect;
  for (int i = 0; i < 10000; ++i) {
    std::string delta = "token " + std::to_string(i) + " ";
    expect += delta;
    append(s, delta);
  }
  EXPECT_LE(s.rewrites, 12u);
  EXPECT_EQ(text_of(stored(), 0), expect);

  const std::string block(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) append(s, block);  // 4 MiB more
  EXPECT_LE(s.rewrites, 12u + 8u);
  EXPECT_LE(s.stored_bytes, s.json_bytes + (1u << 20));
  EXPECT_EQ(text_of(stored(), 0).size(), expect.size() + 64 * block.size());
}

// With the reply's bound known, once the reply is past a quarter of it the reserve takes all
// the room it has left: no whole write comes after that, near the bound, where the reply,
// its JSON and SQLite's copy of the row would each hold nearly the bound.
TEST_F(Streaming, ABoundedReplyIsNotWrittenWholeInTheSecondHalfOfItsBound) {
  constexpr std::size_t kBound = 8u << 20;
  auto s = open_stream();
  const std::string block(64 * 1024, 'x');
  std::size_t rewrites_at_half = 0;
  for (std::size_t sent = block.size(); sent <= kBound; sent += block.size()) {
    append(s, block, kBound - sent);
    if (sent == kBound / 2) rewrites_at_half = s.rewrites;
  }
  EXPECT_EQ(s.rewrites, rewrites_at_half);
  EXPECT_LE(s.stored_bytes, kBound + kBound / 8);
  EXPECT_EQ(text_of(stored(), 0).size(), kBound);
}

// From a mebibyte a value is written into room made for it first, so neither it nor its
// blanks are held beside SQLite's copy of the row: what is stored is still text, JSON, with
// no byte of the room left, and the end of the turn stores the compact JSON exactly.
TEST_F(Streaming, ALargeValueIsStoredAsTextWithNothingOfItsRoomLeft) {
  const std::string euro = "\xE2\x82\xAC";
  std::string mixed;
  while (mixed.size() < (3u << 19)) mixed += "line \"" + euro + "\"\n\t\\ ";
  struct Case {
    const char* what;
    std::vector<ar::ContentPart> parts;
  } cases[] = {
      {"plain text", {ar::TextPart{std::string(3u << 20, 'x')}}},
      {"escapes and characters", {ar::TextPart{mixed}}},
      {"thinking, a tool use and text",
       {ar::ThinkingPart{std::string(1u << 20, 't'), "sig"}, ar::ToolUsePart{"call_1", "ls", {{"path", "."}}},
        ar::TextPart{mixed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    content = {ar::TextPart{""}};
    auto s = open_stream();
    content = c.parts;
    write_whole(s);
    EXPECT_EQ(stored_shape(), "text 1 0 " + std::to_string(s.stored_bytes));
    append(s, " and more");
    EXPECT_TRUE(records::to_json_column(stored()) == records::to_json_column(content));

    ASSERT_TRUE(on([&](db::Connection& conn) { return store_assistant_message_content(conn, reply.id, content); }));
    std::string json = records::to_json_column(content);
    EXPECT_EQ(stored_shape(), "text 1 0 " + std::to_string(json.size()));
    EXPECT_TRUE(texts("SELECT content_json FROM assistant_messages WHERE id = '" + reply.id + "'") ==
                std::vector<std::string>{json});
  }
}

TEST_F(Streaming, ThinkingThenTextMakeTwoPartsAndOtherChangesAreWrittenWhole) {
  content = {ar::ThinkingPart{"let me think", std::nullopt}};
  auto s = open_stream();
  content.push_back(ar::TextPart{"Answer"});
  write_whole(s);
  append(s, ": 42");
  auto parts = stored();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(text_of(parts, 0), "let me think");
  EXPECT_EQ(text_of(parts, 1), "Answer: 42");

  std::get<ar::ThinkingPart>(content[0]).signature = "sig";
  content.push_back(ar::ToolUsePart{"call_1", "ls", {{"path", "."}}});
  content.push_back(ar::TextPart{""});
  write_whole(s);
  append(s, "after the tool");
  parts = stored();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(std::get<ar::ThinkingPart>(parts[0]).signature, "sig");
  EXPECT_EQ(text_of(parts, 3), "after the tool");
}

TEST_F(Streaming, AnotherWriterReplacingTheContentIsNoticedNotOverwrittenByteWise) {
  auto s = open_stream();
  append(s, "abc");
  exec("UPDATE assistant_messages SET content_json = '[{\"type\":\"text\",\"text\":\"other\"}]' WHERE id = '" +
       reply.id + "'");
  append(s, "def");
  EXPECT_EQ(text_of(stored(), 0), "abcdef");
}

}  // namespace
}  // namespace message_stream_test
}  // namespace vexa::assistant::repository
