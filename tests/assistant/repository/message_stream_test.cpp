#include <gmock/gmock.h>

#include "assistant/records/columns.hpp"
#include "assistant/repository/fixture.hpp"
#include "assistant/repository/message_stream.hpp"

namespace vexa::assistant::repository {
namespace {

class Streaming : public Repo {
 protected:
  std::string session = new_session();
  ar::AssistantMessage reply = new_message(session, "", ar::MessageRole::Assistant);

  MessageContentStream open_stream(std::vector<ar::ContentPart> content = {ar::TextPart{""}}) {
    auto s = on([&](db::Connection& c) { return open_message_content_stream(c, reply.id, std::move(content)); });
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
  void append(MessageContentStream& s, std::string_view delta, StreamedText kind = StreamedText::Text) {
    auto st = on([&](db::Connection& c) { return append_streamed_text(c, s, kind, delta); });
    ASSERT_TRUE(st) << st.error();
  }
  std::vector<ar::ContentPart> stored() {
    auto m = on([&](db::Connection& c) { return load_assistant_message(c, reply.id); });
    if (!m || !*m) throw std::runtime_error(m ? "gone" : m.error());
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
  append(s, euro.substr(1));
  append(s, " done");
  std::string expect = "Say \"hi\"\n\\ tab\t " + euro + " done";
  EXPECT_EQ(text_of(stored(), 0), expect);
  EXPECT_EQ(text_of(s.content, 0), expect);

  auto closed = on([&](db::Connection& c) { return close_message_content_stream(c, s); });
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(texts("SELECT content_json FROM assistant_messages WHERE id = '" + reply.id + "'"),
            std::vector<std::string>{records::to_json_column(s.content)});
}

// The value is written whole only when its reserve runs out, and the reserve grows with
// the reply: a long reply costs a few whole writes, not one per delta.
TEST_F(Streaming, TenThousandDeltasRewriteTheValueOnlyAFewTimes) {
  auto s = open_stream();
  std::string expect;
  for (int i = 0; i < 10000; ++i) {
    std::string delta = "token " + std::to_string(i) + " ";
    expect += delta;
    append(s, delta);
  }
  EXPECT_LE(s.rewrites, 12u);
  EXPECT_EQ(text_of(stored(), 0), expect);
}

TEST_F(Streaming, ThinkingThenTextMakeTwoPartsAndOtherChangesAreWrittenWhole) {
  auto s = open_stream({});
  append(s, "let me think", StreamedText::Thinking);
  append(s, "Answer");
  append(s, ": 42");
  auto parts = stored();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(text_of(parts, 0), "let me think");
  EXPECT_EQ(text_of(parts, 1), "Answer: 42");

  auto content = s.content;
  std::get<ar::ThinkingPart>(content[0]).signature = "sig";
  content.push_back(ar::ToolUsePart{"call_1", "ls", {{"path", "."}}});
  ASSERT_TRUE(on([&](db::Connection& c) { return replace_streamed_content(c, s, content); }));
  append(s, "after the tool");
  parts = stored();
  ASSERT_EQ(parts.size(), 4u);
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
}  // namespace vexa::assistant::repository
