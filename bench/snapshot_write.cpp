// Writing a workspace snapshot whose session holds a 10,000-message page, against
// nlohmann-json's dump of the same value (an ordered_json read from our text, so both
// write the same members in the same order). Prints MB/s of both and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "workspace/records.hpp"
#include "support/once.hpp"

namespace {

using namespace vexa;
using namespace vexa::assistant::records;

// Messages go in groups of four: a question, an assistant turn that calls a tool, the tool's
// result, a closing answer. Ids are derived from the index, so the records refer to each other:
// message 5 calls tc-5 in run-1 (5 / 4), message 6 answers tc-5 (6 - 1), and message 7 adds run-1.
// For 10,000 messages that makes 2,500 tool calls and 2,500 runs.
workspace::WorkspaceSnapshot make_snapshot(int messages) {
  workspace::WorkspaceSnapshot s;
  s.workspace_id = "ws-0001";
  s.kind = "workspace";
  s.title = "Quarterly planning";
  s.root_path = "/home/user/.vexa/workspaces/quarterly";
  s.provider_connection_ids = {"conn-1", "conn-2"};
  s.provider_connection_names = {"Anthropic", "Local"};
  AssistantSession session;
  session.id = "sess-1";
  session.context.workspace_id = "ws-0001";
  s.session = session;
  const std::int64_t t0 = 1767225600000;
  for (int i = 0; i < messages; ++i) {
    AssistantMessage m;
    m.id = "msg-" + std::to_string(i);
    m.session_id = "sess-1";
    // The product is computed in int before it widens: 9,999 * 1000 fits, but an index above
    // 2,147,483 would overflow.
    m.created_at = t0 + i * 1000;
    switch (i % 4) {
      case 0:
        m.role = MessageRole::User;
        // The quotes and the line break make both writers escape, not just copy.
        m.content.push_back(TextPart{"Please look at section " + std::to_string(i) +
                                     " of the \"plan\" and tell me what is missing.\nThanks!"});
        break;
      case 1:
        m.role = MessageRole::Assistant;
        m.content.push_back(ThinkingPart{"The user wants a review of one section; read it first.", "sig-" + m.id});
        m.content.push_back(ToolUsePart{"tc-" + std::to_string(i),
                                        "fs_read",
                                        {{"path", "plan/section-" + std::to_string(i) + ".md"}, {"limit", 200}}});
        m.provider_metadata = nlohmann::json{{"stopReason", "tool_use"}, {"inputTokens", 1200 + i}};
        break;
      case 2:
        m.role = MessageRole::Tool;
        m.content.push_back(
            ToolResultPart{"tc-" + std::to_string(i - 1),
                           {{"content", "# Section\n\nBudget: 1.5e6\tOwner: é ✓"}, {"truncated", false}},
                           m.created_at - 10,
                           m.created_at});
        break;
      default:
        m.role = MessageRole::Assistant;
        m.content.push_back(TextPart{"Section " + std::to_string(i) +
                                     " lacks an owner for the budget line and a date for the review."});
        break;
    }
    // The message is moved from here on; the blocks below use only the index.
    s.messages.push_back(std::move(m));
    if (i % 4 == 1) {
      AssistantToolCall t;
      t.id = "tc-" + std::to_string(i);
      t.run_id = "run-" + std::to_string(i / 4);
      t.session_id = "sess-1";
      t.tool_name = "fs_read";
      t.params = {{"path", "plan/section-" + std::to_string(i) + ".md"}, {"limit", 200}};
      t.status = ToolCallStatus::Completed;
      t.result = nlohmann::json{{"content", "# Section"}, {"truncated", false}};
      t.started_at = t0 + i * 1000;
      t.completed_at = t0 + i * 1000 + 40;
      s.tool_calls.push_back(std::move(t));
    }
    if (i % 4 == 3) {
      AssistantRun r;
      r.id = "run-" + std::to_string(i / 4);
      r.session_id = "sess-1";
      r.status = RunStatus::Completed;
      r.connection_id = "conn-1";
      r.protocol_id = "anthropic";
      r.model_id = "model-large";
      // Equals the created_at of the user message that opens the group, three messages back.
      r.started_at = t0 + i * 1000 - 3000;
      r.completed_at = t0 + i * 1000;
      r.usage = RunUsage{1200, 300, std::nullopt, 1500};
      s.runs.push_back(std::move(r));
    }
  }
  s.artifact_count = 12;
  s.schedule_enabled = true;
  s.next_run_in_seconds = 3600;
  return s;
}

// Built on the first call and shared afterwards. main asks for it before the benchmarks run, so no
// timed iteration pays for building it.
const workspace::WorkspaceSnapshot& snapshot() {
  static const auto s = make_snapshot(10000);
  return s;
}

// Parsing throws if the writer's text is not valid JSON, so the baseline cannot be measured on
// broken output.
const nlohmann::ordered_json& snapshot_value() {
  static const auto v = nlohmann::ordered_json::parse(workspace::serialize_workspace_snapshot(snapshot()));
  return v;
}

void BM_SnapshotWriter(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = workspace::serialize_workspace_snapshot(snapshot());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Each iteration writes the same text, so the last size times the iterations is the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_SnapshotWriter)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  // Taken before the loop: the first call serializes and parses the whole snapshot, which must
  // stay out of the timing.
  const auto& v = snapshot_value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = v.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Aggregates such as a mean are passed over; with repetitions, the last one replaces those
    // before it.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) {
        seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
      }
  }
  // The times are in each benchmark's own unit, here milliseconds for both, so their ratio needs
  // no conversion. Changing the unit of only one would falsify it.
  std::map<std::string, double> seconds_, rate_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(&argc, argv);
  std::printf("snapshot: %zu messages, %zu tool calls, %zu runs, %zu bytes\n", snapshot().messages.size(),
              snapshot().tool_calls.size(), snapshot().runs.size(),
              workspace::serialize_workspace_snapshot(snapshot()).size());
  bench::FailureNoting<RatioReporter> reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys must match the registered names exactly. An argument added to a benchmark extends its
  // name, and a filter may leave one out; in both cases no ratio is printed.
  const auto ours = reporter.seconds_.find("BM_SnapshotWriter");
  const auto theirs = reporter.seconds_.find("BM_NlohmannDump");
  if (ours != reporter.seconds_.end() && theirs != reporter.seconds_.end()) {
    // The rates are by default taken over CPU time and the ratio below over real time, so the two
    // need not agree exactly.
    std::printf("snapshot writer: %.1f MB/s, nlohmann dump: %.1f MB/s\n", reporter.rate_["BM_SnapshotWriter"] / 1e6,
                reporter.rate_["BM_NlohmannDump"] / 1e6);
    // Below 1 the writer is the faster: 30 ms against 20 ms gives 1.50x, just within the goal. A
    // missed goal does not change the exit code.
    std::printf("time ratio writer/nlohmann: %.2fx (goal: at most 1.50x)\n", ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
