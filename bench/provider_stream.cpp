// The stand-in model server streams 50,000 small chat deltas. Measures the time until the
// OpenAI-compatible adapter has produced every event (request, SSE decoding, chunk
// parsing), against `curl -sN` reading the same stream to /dev/null in the same run, and
// prints the ratio (goal: within 1.2x).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "assistant/providers/openai.hpp"
#include "support/model_server.hpp"
#include "support/stand_in.hpp"
#include "support/run_sync.hpp"
#include "support/once.hpp"
#include "util/runtime.hpp"

namespace {

using namespace vexa;
namespace ap = vexa::assistant::providers;

constexpr int kDeltas = 50'000;

// Points at the server that is local to main, so it is valid only from the assignment there until
// main returns; the benchmarks dereference it without a check.
testing::ModelServer* g_server = nullptr;
nlohmann::json g_entry;

// Scripts one reply for one reading of the stream. Both benchmarks call it in each iteration with
// the timer paused, so handing over the large script is not measured. A failure is only printed
// here.
void queue_stream() {
  if (auto ok = g_server->script({g_entry}); !ok) std::fprintf(stderr, "script: %s\n", ok.error().text.c_str());
}

// Text deltas produced; -1 when the request or the stream failed.
rt::Task<int> consume(const ap::ProviderTransport& transport, const ap::ProviderConnection& connection) {
  ap::ProviderChatRequest request;
  request.model = "bench";
  request.messages.push_back({assistant::records::MessageRole::User, {assistant::records::TextPart{"go"}}});
  auto opened = co_await transport.stream_chat(connection, std::move(request));
  if (!opened) co_return -1;
  int deltas = 0;
  // An empty item ends the stream, while an item holding an error ends the count with -1. Events
  // other than text deltas are read but not counted.
  while (auto item = co_await (*opened)->next()) {
    if (!*item) co_return -1;
    if (std::holds_alternative<ap::event::TextDelta>(**item)) ++deltas;
  }
  co_return deltas;
}

void BM_CurlReadsTheStream(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    queue_stream();
    state.ResumeTiming();
    if (!bench::curl_reads(g_server->url("/v1/chat/completions"))) state.SkipWithError("curl failed");
  }
}

void BM_AdapterProducesEveryEvent(benchmark::State& state) {
  // The runtime, transport and connection are made once, outside the loop, so their construction
  // stays out of the timings.
  rt::Runtime runtime(2, 2);
  auto store = platform::memory_store();
  auto transport = ap::new_openai_transport(store);
  ap::ProviderConnection connection;
  connection.protocol_id = "openai";
  connection.provider_id = "custom-openai";
  connection.secret_ref = "provider-connection::bench";
  connection.base_url = g_server->url("/v1");
  for (auto _ : state) {
    state.PauseTiming();
    queue_stream();
    state.ResumeTiming();
    int deltas = testing::run_sync(runtime, consume(*transport, connection));
    // The exact count also catches the -1 of a failed request, so a stream cut short is not passed
    // off as a fast one.
    if (deltas != kDeltas) state.SkipWithError("not every event arrived");
  }
}

// Wall time is needed because curl does the reading outside this thread, whose CPU time would miss
// it.
BENCHMARK(BM_CurlReadsTheStream)->Iterations(bench::rounds(7))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdapterProducesEveryEvent)->Iterations(bench::rounds(7))->Unit(benchmark::kMillisecond)->UseRealTime();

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
  // The library appends the fixed iteration count and the real-time mark to a benchmark's name, as
  // in "BM_CurlReadsTheStream/iterations:7/real_time". This suffix must change together with the
  // registrations above, or the lookups find no time.
  const std::string runs = "/iterations:" + std::to_string(bench::rounds(7)) + "/real_time";
  auto curl = reporter.time("BM_CurlReadsTheStream" + runs);
  auto ours = reporter.time("BM_AdapterProducesEveryEvent" + runs);
  if (curl && ours) std::printf("adapter / curl -sN: %.2fx (goal <= 1.2x)\n", *ours / *curl);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
