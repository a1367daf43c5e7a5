#pragma once
// A stable sort over random-access ranges. libstdc++ 12's std::stable_sort reaches a
// deprecated buffer call that clang reports in every unit using it; this sorts positions
// with the original order breaking ties, then moves the elements into that order.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

namespace vexa {

template <class It, class Less>
void stable_sort(It first, It last, Less less) {
  const auto n = static_cast<std::size_t>(last - first);
  if (n < 2) return;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less(first[a], first[b])) return true;
    if (less(first[b], first[a])) return false;
    return a < b;
  });
  std::vector<typename std::iterator_traits<It>::value_type> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(first[i]));
  std::move(sorted.begin(), sorted.end(), first);
}

}  // namespace vexa
