// Reading and writing a ~10 MB JSON array of provider connections with the record
// engine, against nlohmann-json parsing and dumping the same text in the same run.
// Prints each engine time as a ratio of its baseline (goals: reading at most 0.6x, writing
// within 1.5x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/connection.hpp"
#include "support/once.hpp"

namespace {

using vexa::assistant::providers::AuthMode;
using vexa::assistant::providers::ProviderConnection;

// Counts a flat 330 bytes per record instead of measuring, so the size is approximate: a target of
// 10,485,760 gives 31,776 records, since 31,775 of them count for 10,485,750, still just short.
std::vector<ProviderConnection> make_connections(std::size_t target_bytes) {
  std::vector<ProviderConnection> out;
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes < target_bytes; ++i) {
    ProviderConnection c;
    // The large base keeps the last group at twelve digits for these indexes, so the ids are all
    // equally long.
    c.id = "6f1c0d1e-0000-4000-8000-" + std::to_string(100000000000 + i);
    // The quotes need escaping and the other letters take several bytes in UTF-8, so neither
    // parser can treat each string as plain ASCII.
    c.name = "Connection " + std::to_string(i) + " \"quoted\" ünïcode";
    // The different divisors vary which fields are set together. Record 6 is anthropic with
    // ollama, mode 2, no base URL or label, enabled; record 15 is openai with ollama, mode 3, with
    // both.
    c.protocol_id = i % 2 ? "openai" : "anthropic";
    c.provider_id = i % 3 ? "openai" : "ollama";
    c.auth_mode = static_cast<AuthMode>(i % 4);
    if (i % 2) c.base_url = "https://api.example.com/v1/tenant/" + std::to_string(i);
    c.secret_ref = "provider-connection::" + c.id;
    c.model_id = "model-" + std::to_string(i % 17);
    if (i % 5 == 0) c.account_label = "account\t" + std::to_string(i);
    c.enabled = i % 7 != 0;
    c.created_at = 1700000000000 + static_cast<std::int64_t>(i);
    // Negative from the second record on, so signed numbers are read and written too.
    c.updated_at = -static_cast<std::int64_t>(i);
    bytes += 330;
    out.push_back(std::move(c));
  }
  return out;
}

// Built on first use and then kept; the other two fixtures are parsed from this same text, so both
// libraries work on equal data.
const std::string& text() {
  static const std::string t = vexa::json::to_compact(make_connections(10u << 20));
  return t;
}

const nlohmann::json& parsed() {
  static const nlohmann::json j = nlohmann::json::parse(text());
  return j;
}

const std::vector<ProviderConnection>& records() {
  static const std::vector<ProviderConnection> r = *vexa::json::from_text<std::vector<ProviderConnection>>(text());
  return r;
}

// The result is destroyed inside the loop, so freeing the records is timed, as freeing the tree is
// in the baseline.
void BM_ReadRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vexa::json::from_text<std::vector<ProviderConnection>>(text());
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_WriteRecords(benchmark::State& state) {
  // Fetched before the loop, so that parsing the records can never count as writing time.
  const auto& r = records();
  for (auto _ : state) {
    auto s = vexa::json::to_compact(r);
    benchmark::DoNotOptimize(s);
  }
  // Counts the shared document's size, not that of the string just written, so both writers'
  // throughput refers to the same bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto& j = parsed();
  for (auto _ : state) {
    auto s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps plain runs only, not aggregates such as a mean, under the bare function name without
  // suffixes. With repetitions the last run wins. The base class still prints the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* label, const char* ours, const char* base, const char* goal) const {
    auto a = times_.find(ours), b = times_.find(base);
    // A benchmark that did not run, for example one filtered out on the command line, leaves its
    // ratio unprinted. Otherwise 12 ms against 24 ms prints 0.50x.
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s: %.2fx of nlohmann-json (goal <= %s)\n", label, a->second / b->second, goal);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  vexa::bench::initialize(&argc, argv);
  // Besides printing, this builds the text and the records, and the next statement the tree, so no
  // benchmark pays for a fixture's first use.
  std::printf("document: %zu bytes, %zu records\n", text().size(), records().size());
  (void)parsed();
  vexa::bench::FailureNoting<RatioReporter> reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("read", "BM_ReadRecords", "BM_NlohmannParse", "0.60x");
  reporter.print_ratio("write", "BM_WriteRecords", "BM_NlohmannDump", "1.50x");
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
