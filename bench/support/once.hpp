#pragma once
// The test command runs every benchmark once at its smallest size (VEXA_BENCH_ONCE=1), so
// one that no longer runs fails it: one round or iteration, the smallest of its sizes, no
// waiting for a figure to settle. What it prints then is no measurement and is not judged.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vexa::bench {

inline bool once() {
  static const bool set = [] {
    const char* v = std::getenv("VEXA_BENCH_ONCE");
    return v && *v && std::string_view(v) != "0";
  }();
  return set;
}

// `n` rounds (iterations, repetitions), or one.
inline int rounds(int n) { return once() ? 1 : n; }

// The sizes to measure, smallest first: all of them, or only the first `kept` (a
// benchmark whose first size is its baseline keeps two).
template <class T>
std::vector<T> sizes(std::vector<T> all, std::size_t kept = 1) {
  if (once() && all.size() > kept) all.resize(kept);
  return all;
}

// benchmark::Initialize; once, each benchmark that sets no count of its own runs one iteration.
inline void initialize(int* argc, char** argv) {
  static char one_iteration[] = "--benchmark_min_time=0";
  std::vector<char*> args(argv, argv + *argc);
  if (once()) args.insert(args.begin() + 1, one_iteration);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

// A Google Benchmark reporter that also notes a run that failed (SkipWithError): the
// benchmark then ends with a failure, not with figures missing.
template <class Reporter>
class FailureNoting : public Reporter {
 public:
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& r : runs) failed_ = failed_ || r.error_occurred;
    Reporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace vexa::bench
