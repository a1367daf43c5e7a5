// A run whose reply is 20,000 text deltas from the stand-in model server: the time from
// the reply's first delta to run_completed (every delta parsed, announced and the reply
// stored), against the time `curl -sN` takes from the same stream's first byte to its end,
// measured in the same run, in turn. Prints the median ratio of the rounds (goal: within
// 1.15x), and for reference the ratios against the provider stream read alone and
// against curl's whole request.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "assistant/engine/engine.hpp"
#include "assistant/providers/registry.hpp"
#include "platform/credential_store.hpp"
#include "support/model_server.hpp"
#include "support/median.hpp"
#include "support/once.hpp"
#include "support/session_runs.hpp"
#include "support/stand_in.hpp"
#include "support/test_app.hpp"
#include "util/uuid.hpp"

namespace {

using namespace vexa;
using bench::median;
using Clock = std::chrono::steady_clock;
namespace ar = vexa::assistant::records;

constexpr int kDeltas = 20'000;
constexpr int kRounds = 15;

testing::ModelServer* g_server = nullptr;
nlohmann::json g_entry;

// Curl's whole requests, for the second ratio.
std::vector<double> g_curl_totals;
// The runs' time from their last delta to run_completed: the reply stored, the run ended.
std::vector<double> g_tails;

// Stands in for the page bridge: takes every event and notes when the first delta and the
// completion went out. The types are found by the '_' in them, which the envelopes of a
// delta hold only twice (in "message_id" and the type), so looking costs little beside
// what it measures.
class TimingSink : public EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    if (payload.find("_delta\"") != std::string::npos) {
      int seen = deltas.fetch_add(1);
      if (seen == 0) first_delta = Clock::now();
      if (seen + 1 == kDeltas) last_delta = Clock::now();
    } else if (auto at = payload.find("_completed\"");
               at >= 3 && at != std::string::npos && payload.compare(at - 3, 3, "run") == 0) {
      completed = Clock::now();
    }
  }
  void channel_message(std::string_view, std::uint64_t, std::string) override {}
  void channel_end(std::string_view) override {}
  std::atomic<int> deltas{0};
  Clock::time_point first_delta;
  Clock::time_point last_delta;
  Clock::time_point completed;
};

struct Fixture {
  testing::TestApp app;
  std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();
  bench::SessionRuns runs{app};

  bool setup() {
    app.state().events = sink;
    if (!runs.open()) return false;
    assistant::providers::ProviderConnection c;
    c.id = "conn";
    c.name = "Stand-in";
    c.protocol_id = c.provider_id = "openai";
    c.base_url = g_server->base_url() + "/v1";
    c.secret_ref = "provider-connection::conn";
    c.model_id = "stand-in-model";
    c.enabled = true;
    if (!app.state().config->add_provider_connection(c)) return false;
    if (!platform::store_provider_secret(*app.state().credentials, c.secret_ref, "sk-bench")) return false;
    return runs.new_session();
  }

  std::string queue_run() { return runs.queue_run("Write", "openai"); }

  bool run(const std::string& run_id) {
    sink->deltas = 0;
    return runs.run(run_id) && sink->deltas == kDeltas;
  }
};

// One curl read of the stream, in seconds from its first byte to its end.
std::optional<double> curl_once() {
  (void)g_server->script({g_entry});
  auto times = bench::curl_reads(g_server->url("/v1/chat/completions"));
  if (!times) return std::nullopt;
  g_curl_totals.push_back(times->total);
  return times->body;
}

// One run, in seconds from its first delta to run_completed.
std::optional<double> run_once(Fixture& f) {
  // Each round in a session of its own: the same request every time.
  if (!f.runs.new_session()) return std::nullopt;
  (void)g_server->script({g_entry});
  auto run_id = f.queue_run();
  if (!f.run(run_id)) return std::nullopt;
  g_tails.push_back(std::chrono::duration<double>(f.sink->completed - f.sink->last_delta).count());
  return std::chrono::duration<double>(f.sink->completed - f.sink->first_delta).count();
}

// For reference: the provider stream alone (HTTP client, SSE decoder, adapter parse),
// from its first item to its end.
rt::Task<double> read_stream_alone(const AppState& app) {
  auto connection = *app.config->find_provider_connection("conn");
  auto transport = assistant::providers::resolve_provider_transport("openai", app.credentials);
  assistant::providers::ProviderChatRequest request;
  request.model = "stand-in-model";
  request.messages.push_back({ar::MessageRole::User, {ar::TextPart{"Write"}}});
  auto opened = co_await (*transport)->stream_chat(connection, std::move(request));
  if (!opened) co_return -1;
  std::optional<Clock::time_point> first;
  int deltas = 0;
  while (auto item = co_await (*opened)->next()) {
    if (!*item) co_return -1;
    if (std::holds_alternative<assistant::providers::event::TextDelta>(**item) && !first) first = Clock::now();
    if (std::holds_alternative<assistant::providers::event::TextDelta>(**item)) ++deltas;
  }
  if (deltas != kDeltas || !first) co_return -1;
  co_return std::chrono::duration<double>(Clock::now() - *first).count();
}

std::optional<double> stream_alone_once(Fixture& f) {
  (void)g_server->script({g_entry});
  double seconds = testing::run_sync(f.app.runtime(), read_stream_alone(f.app.state()));
  if (seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace

int main() {
  auto server = testing::ModelServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  g_server = &*server;
  nlohmann::json deltas = nlohmann::json::array();
  for (int i = 0; i < kDeltas; ++i) deltas.push_back({{"text", "tok "}});
  deltas.push_back({{"finish", "stop"}});
  g_entry = {{"route", "chat"}, {"openai", deltas}};

  Fixture f;
  if (!f.setup()) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  // The three are measured in turn, round after round: the stand-in's speed drifts
  // between rounds (its garbage collector, the machine), so each round's ratio compares
  // runs made side by side, and the median of the rounds is the figure.
  std::vector<double> curl, ours, alone, ratio, ratio_alone;
  (void)run_once(f);  // warms the stand-in and the session
  const int rounds = bench::rounds(kRounds);
  for (int round = 0; round < rounds; ++round) {
    auto c = curl_once();
    auto o = run_once(f);
    auto a = stream_alone_once(f);
    if (!c || !o || !a) {
      std::fprintf(stderr, "round %d failed: %s\n", round,
                   !c   ? "curl"
                   : !o ? "the run did not complete with every delta"
                        : "the stream");
      return 1;
    }
    curl.push_back(*c), ours.push_back(*o), alone.push_back(*a);
    ratio.push_back(*o / *c), ratio_alone.push_back(*o / *a);
  }
  std::printf("medians of %d rounds: curl -sN %.1f ms, engine run %.1f ms, provider stream alone %.1f ms\n", rounds,
              1000 * median(curl), 1000 * median(ours), 1000 * median(alone));
  std::printf("engine run (first delta to run_completed) / curl -sN: %.2fx (goal <= 1.15x)\n", median(ratio));
  std::printf("engine run / the provider stream alone: %.2fx\n", median(ratio_alone));
  std::printf("  of the run, from its last delta to run_completed: %.1f ms\n", 1000 * median(g_tails));
  std::printf("engine run / curl's whole request: %.2fx\n", median(ours) / median(g_curl_totals));
  return 0;
}
