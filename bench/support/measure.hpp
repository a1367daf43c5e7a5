#pragma once
// What the command benchmarks share: stopping on a failed step and the best of a few
// timed runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/command.hpp"

namespace vexa::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The command's JSON answer; stops the benchmark on an error.
inline std::string must(const CommandOutcome& out) {
  if (!out.ok) die(out.json);
  return out.json;
}

// The shortest of `runs` runs of `f`, in milliseconds.
template <class F>
double best_of(int runs, F f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace vexa::bench
