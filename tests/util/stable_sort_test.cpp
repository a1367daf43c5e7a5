/*
 * Checks that the sort follows the comparator, keeps ties in input order, stays inside the range
 * it is given and works on values that can only be moved.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/stable_sort.hpp"

namespace vexa {
namespace stable_sort_test {
namespace {

using Item = std::pair<int, std::string>;

TEST(StableSort, OrdersByKeyAndKeepsTiesInInputOrder) {
  struct Case {
    std::vector<Item> in, want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{1, "a"}}, {{1, "a"}}},
      {{{2, "a"}, {1, "b"}, {2, "c"}, {1, "d"}, {0, "e"}}, {{0, "e"}, {1, "b"}, {1, "d"}, {2, "a"}, {2, "c"}}},
      {{{1, "a"}, {1, "b"}, {1, "c"}}, {{1, "a"}, {1, "b"}, {1, "c"}}},
      {{{3, "a"}, {2, "b"}, {1, "c"}}, {{1, "c"}, {2, "b"}, {3, "a"}}},
  };
  // Taken by value because the table is const and the sort works in place.
  for (auto c : cases) {
    vexa::stable_sort(c.in.begin(), c.in.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
    EXPECT_EQ(c.in, c.want);
  }
}

TEST(StableSort, SortsASubrangeOfMoveOnlyValues) {
  std::vector<std::unique_ptr<int>> v;
  for (int x : {9, 3, 1, 2, 0}) v.push_back(std::make_unique<int>(x));
  // The range leaves out 9 and 0, which stand at the wrong ends on purpose: a sort that overran it
  // would move them.
  vexa::stable_sort(v.begin() + 1, v.end() - 1, [](const auto& a, const auto& b) { return *a < *b; });
  std::vector<int> got;
  for (const auto& p : v) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<int>{9, 1, 2, 3, 0}));
}

}  // namespace
}  // namespace stable_sort_test
}  // namespace vexa
