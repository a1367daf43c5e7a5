// The stand-in model server streams 50,000 small SSE deltas. Measures the time until the
// HTTP client and the SSE decoder have produced every event, against `curl -sN` reading
// the same stream to /dev/null in the same run, and prints the ratio (goal: within 1.2x).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>

#include "assistant/providers/sse.hpp"
#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace {

using namespace vexa;
using vexa::assistant::providers::ProviderStreamEvent;
namespace event = vexa::assistant::providers::event;

constexpr int kDeltas = 50'000;

testing::ModelServer* g_server = nullptr;
nlohmann::json g_entry;

void queue_stream() {
  if (auto ok = g_server->script({g_entry}); !ok) std::fprintf(stderr, "script: %s\n", ok.error().c_str());
}

int run_curl(const std::string& url) {
  std::vector<std::string> args = {"curl", "-sN", "--noproxy", "*", "-o", "/dev/null", "-X", "POST", "-d", "{}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One event per data line, as an adapter's parser would give; the payload is not read.
std::vector<ProviderStreamEvent> count_data(std::string_view block, bool&,
                                            std::vector<assistant::providers::PartialToolCall>&) {
  if (!block.starts_with("data: ") || block == "data: [DONE]") return {};
  return {event::TextDelta{std::string(block.substr(6))}};
}

rt::Task<int> consume(std::string url) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{}";
  auto opened = co_await http::open_stream(std::move(r), {});
  if (!opened) co_return -1;
  auto stream = assistant::providers::decode_sse_stream(std::move(*opened), count_data);
  int events = 0;
  while (auto item = co_await stream->next()) {
    if (!*item) co_return -1;
    ++events;
  }
  co_return events;
}

void BM_CurlReadsTheStream(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    queue_stream();
    state.ResumeTiming();
    if (run_curl(g_server->url("/v1/chat/completions")) != 0) state.SkipWithError("curl failed");
  }
}

void BM_ClientAndDecoderProduceEveryEvent(benchmark::State& state) {
  rt::Runtime runtime(2, 2);
  for (auto _ : state) {
    state.PauseTiming();
    queue_stream();
    state.ResumeTiming();
    int events = testing::run_sync(runtime, consume(g_server->url("/v1/chat/completions")));
    if (events != kDeltas) state.SkipWithError("not every event arrived");
  }
}

BENCHMARK(BM_CurlReadsTheStream)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientAndDecoderProduceEveryEvent)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers the mean real time of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto server = testing::ModelServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  g_server = &*server;
  nlohmann::json deltas = nlohmann::json::array();
  for (int i = 0; i < kDeltas; ++i) deltas.push_back({{"text", "tok"}});
  g_entry = {{"route", "chat"}, {"openai", deltas}};

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto curl = reporter.times.find("BM_CurlReadsTheStream/iterations:7/real_time");
  auto ours = reporter.times.find("BM_ClientAndDecoderProduceEveryEvent/iterations:7/real_time");
  if (curl != reporter.times.end() && ours != reporter.times.end() && curl->second > 0)
    std::printf("client+decoder / curl -sN: %.2fx (goal <= 1.2x)\n", ours->second / curl->second);
  benchmark::Shutdown();
  return 0;
}
