/*
 * Checks the small list-building functions of the repository: picking parts of one kind out of a
 * message, filtering and joining string lists, and parsing dotted numbers. They work on plain
 * values, so no database or fixture is needed. The inputs mix ordinary entries with empty, blank,
 * missing or overflowing ones, because the functions differ mainly in how they treat those.
 */
#include <gmock/gmock.h>

#include "assistant/repository/sequences.hpp"

namespace vexa::assistant::repository {
namespace {

using ::testing::ElementsAre;
namespace ar = vexa::assistant::records;

// One list with several kinds of part, including an empty and a blank text, is given to each
// collector, so a part picked by the wrong one would show.
TEST(MessageContentLists, PickTheirKindInPartOrder) {
  Parts parts = {ar::TextPart{"a"},
                 ar::ThinkingPart{"t", {}},
                 ar::ToolUsePart{"u1", "ls", {}},
                 ar::TextPart{""},
                 ar::ToolResultPart{"u1", 1, {}, {}},
                 ar::ImagePart{"i", "p", "image/png", {}, {}, {}},
                 ar::TextPart{"  "}};
  EXPECT_THAT(collect_variant_texts_0(parts), ElementsAre("a", "", "  "));
  // Nonempty is judged by length and not by content: "" is dropped, but two spaces stay.
  EXPECT_THAT(collect_nonempty_variant_texts(parts), ElementsAre("a", "  "));
  EXPECT_THAT(collect_variant_texts_1(parts), ElementsAre("t"));
  EXPECT_THAT(collect_variant_texts_2(parts), ElementsAre("u1"));
  EXPECT_THAT(collect_refs_of_variant_0(parts), ElementsAre("a", "", "  "));
  ASSERT_EQ(collect_refs_of_variant_2(parts).size(), 1u);
  // The result points into the given list instead of copying the part, so the list must outlive
  // it.
  EXPECT_EQ(collect_refs_of_variant_2(parts)[0], &std::get<ar::ToolUsePart>(parts[2]));
  EXPECT_THAT(collect_refs_of_variant_3(parts), ElementsAre("u1"));
  EXPECT_EQ(collect_cli_turn_parts(parts).size(), 6u);  // only the empty text goes
  Parts more = {ar::ImagePart{"j", "q", "image/gif", {}, {}, {}}};
  // Takes pointers to several lists and walks them in the given order, so image i of the first
  // comes before j of the second.
  auto images = collect_image_parts({&parts, &more});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].id, "j");
}

TEST(TextLists, FollowTheirRules) {
  std::vector<std::string> target = {"x"};
  // Reads from the back and stops at the first missing entry: c and b are appended after x, and a
  // is not reached. With the missing entry last, as in the next call, nothing is appended.
  extend_reversed_until_none(target, {"a", std::nullopt, "b", "c"});
  EXPECT_THAT(target, ElementsAre("x", "c", "b"));
  extend_reversed_until_none(target, {"a", std::nullopt});
  EXPECT_THAT(target, ElementsAre("x", "c", "b"));
  EXPECT_THAT(collect_cloned_strings_chain({"a"}, {"b", "c"}), ElementsAre("a", "b", "c"));
  // The bytes after b are U+3000, a wide space, so trimming covers Unicode white space. Entries
  // that are empty after trimming are dropped.
  EXPECT_THAT(collect_normalized_strings({" a ", "\t", "b\xE3\x80\x80", ""}), ElementsAre("a", "b"));
  std::vector<std::pair<std::string, bool>> flags = {{"a", true}, {"b", false}, {"c", true}};
  EXPECT_THAT(collect_flagged_strings(flags), ElementsAre("a", "c"));
  EXPECT_THAT(collect_unflagged_strings(flags), ElementsAre("b"));
  // The comparison respects case, so "A" survives although "a" is excluded.
  EXPECT_THAT(collect_strings_not_in_list({"a", "b", "A"}, {"a"}), ElementsAre("b", "A"));
  // The limit counts characters, not bytes. The text has five bytes but three characters, so a
  // limit of 4 returns all three, last one first.
  EXPECT_THAT(collect_last_chars_reversed("ab\xE2\x82\xAC", 4), ElementsAre(U'€', U'b', U'a'));
  EXPECT_THAT(collect_last_chars_reversed("abcd", 2), ElementsAre(U'd', U'c'));
  auto paths = collect_joined_paths("/img", std::vector<std::string>{"a.png", "b.png"});
  EXPECT_THAT(paths, ElementsAre("/img/a.png", "/img/b.png"));
}

TEST(UpdateValues, ParseDottedNumbersOrFailAsAWhole) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint64_t>> values;
  };
  // The largest value is 2^64 - 1, and one more makes the whole text fail instead of wrapping. A
  // leading plus is accepted but needs digits after it, and a single empty or unreadable piece, as
  // in "1..2", discards the good ones too.
  const Case cases[] = {
      {"1.2.3", std::vector<std::uint64_t>{1, 2, 3}},
      {"+1.2", std::vector<std::uint64_t>{1, 2}},
      {"18446744073709551615", std::vector<std::uint64_t>{18446744073709551615u}},
      {"18446744073709551616", std::nullopt},
      {"1..2", std::nullopt},
      {"1.x", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_update_values(c.text), c.values) << c.text;
}

}  // namespace
}  // namespace vexa::assistant::repository
