/*
 * Checks that the list helpers pick out their kind of part from a mixed message and keep the
 * parts' order.
 */
#include <gmock/gmock.h>

#include "assistant/records/part_lists.hpp"

namespace vexa::assistant::records {
namespace part_lists_test {
namespace {

using ::testing::ElementsAre;

TEST(MessageContentLists, PickTheirKindInPartOrder) {
  std::vector<ContentPart> parts = {TextPart{"a"},
                                    ThinkingPart{"t", {}},
                                    ToolUsePart{"u1", "ls", {}},
                                    TextPart{""},
                                    ToolResultPart{"u1", 1, {}, {}},
                                    ImagePart{"i", "p", "image/png", {}, {}, {}},
                                    ToolUsePart{"u2", "cat", {}},
                                    TextPart{"  "}};
  // Empty and blank texts are both kept here.
  EXPECT_THAT(collect_variant_texts_0(parts), ElementsAre("a", "", "  "));
  EXPECT_THAT(collect_variant_texts_1(parts), ElementsAre("t"));
  // These are the tool use ids, not the tool names; the tool result for u1 adds no second entry.
  EXPECT_THAT(collect_variant_texts_2(parts), ElementsAre("u1", "u2"));
  // Eight parts less one leaves seven, so the blank text stays.
  EXPECT_EQ(collect_cli_turn_parts(parts).size(), 7u);  // only the empty text goes
  EXPECT_TRUE(collect_variant_texts_0({}).empty());
}

}  // namespace
}  // namespace part_lists_test
}  // namespace vexa::assistant::records
