#pragma once
// The figure the benchmarks that measure in rounds print: the middle of the rounds.
#include <algorithm>
#include <vector>

namespace vexa::bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vexa::bench
