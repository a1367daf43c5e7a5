// The stand-in model server streams 50,000 small SSE deltas. Measures the time until the
// HTTP client and the SSE decoder have produced every event, against `curl -sN` reading
// the same stream to /dev/null in the same run, and prints the ratio (goal: within 1.2x).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "assistant/providers/sse.hpp"
#include "support/model_server.hpp"
#include "support/stand_in.hpp"
#include "support/run_sync.hpp"
#include "support/once.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace {

using namespace vexa;
using vexa::assistant::providers::ProviderStreamEvent;
namespace event = vexa::assistant::providers::event;

// Serves both as the number of deltas scripted and as the exact count of events the client must
// give back, so the server has to send one data block per delta besides the closing marker.
constexpr int kDeltas = 50'000;

// Not owned: it points into a local of main, set before the benchmarks run.
testing::ModelServer* g_server = nullptr;
nlohmann::json g_entry;

// Called before each iteration with the timer paused. A failure is only printed here; in the
// client's benchmark the event count is what catches a stream that came short.
void queue_stream() {
  if (auto ok = g_server->script({g_entry}); !ok) std::fprintf(stderr, "script: %s\n", ok.error().text.c_str());
}

// One event per data line, as an adapter's parser would give; the payload is not read.
std::vector<ProviderStreamEvent> count_data(std::string_view block, bool&,
                                            std::vector<assistant::providers::PartialToolCall>&) {
  // The marker must match the whole block. The 6 is the length of "data: ", so "data: {}" gives
  // the text "{}".
  if (!block.starts_with("data: ") || block == "data: [DONE]") return {};
  return {event::TextDelta{std::string(block.substr(6))}};
}

// Gives the number of events, or -1 on failure, which can never equal kDeltas. The URL is taken by
// value so that the coroutine's frame owns it across suspensions.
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
  // Two levels: an empty item ends the stream, while an item holding an error fails the count.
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
    if (!bench::curl_reads(g_server->url("/v1/chat/completions"))) state.SkipWithError("curl failed");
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

// Real time, because the work runs in curl's process or on the runtime's threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_CurlReadsTheStream)->Iterations(bench::rounds(7))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientAndDecoderProduceEveryEvent)
    ->Iterations(bench::rounds(7))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(&argc, argv);
  auto server = testing::ModelServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  g_server = &*server;
  nlohmann::json deltas = nlohmann::json::array();
  for (int i = 0; i < kDeltas; ++i) deltas.push_back({{"text", "tok"}});
  g_entry = {{"route", "chat"}, {"openai", deltas}};

  bench::FailureNoting<bench::TimesReporter> reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must repeat the suffix the library builds from the registrations' Iterations and UseRealTime:
  // with 7 rounds, "/iterations:7/real_time". Change one and the lookups below find nothing, so no
  // ratio is printed.
  const std::string runs = "/iterations:" + std::to_string(bench::rounds(7)) + "/real_time";
  auto curl = reporter.time("BM_CurlReadsTheStream" + runs);
  auto ours = reporter.time("BM_ClientAndDecoderProduceEveryEvent" + runs);
  if (curl && ours) std::printf("client+decoder / curl -sN: %.2fx (goal <= 1.2x)\n", *ours / *curl);
  benchmark::Shutdown();
  // Only a failed benchmark changes the exit code; a missed goal does not.
  return reporter.failed() ? 1 : 0;
}
