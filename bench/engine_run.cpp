// A run whose reply is 20,000 text deltas from the stand-in model server: the time from
// the reply's first delta to run_completed (every delta parsed, announced and the reply
// stored), against the time `curl -sN` takes from the same stream's first byte to its end,
// measured in the same run. Prints the ratio (goal: within 1.3x), and for reference the
// ratios against the provider stream read alone and against curl's whole request.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>

#include "assistant/engine.hpp"
#include "assistant/providers/registry.hpp"
#include "assistant/repository/async.hpp"
#include "db/open.hpp"
#include "platform/credential_store.hpp"
#include "support/model_server.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
namespace ar = vexa::assistant::records;

constexpr int kDeltas = 20'000;

testing::ModelServer* g_server = nullptr;
nlohmann::json g_entry;

// Curl's whole requests, for the second ratio.
std::vector<double> g_curl_totals;

// The time curl spent from the first byte of the body to its end, in seconds; negative
// when curl failed.
double curl_stream_seconds(const std::string& url) {
  std::vector<std::string> args = {"curl", "-sN",  "--noproxy", "*", "-o", "/dev/null", "-w",
                                   "%{time_starttransfer} %{time_total}", "-X", "POST", "-d", "{}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double start = 0, total = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out.c_str(), "%lf %lf", &start, &total) != 2)
    return -1;
  g_curl_totals.push_back(total);
  return total - start;
}

// Stands in for the page bridge: notes when the first delta and the completion went out.
class TimingSink : public EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    if (payload.find(R"("type":"assistant_delta")") != std::string::npos) {
      if (deltas.fetch_add(1) == 0) first_delta = Clock::now();
    } else if (payload.find(R"("type":"run_completed")") != std::string::npos) {
      completed = Clock::now();
    }
  }
  void channel_message(std::string_view, std::uint64_t, std::string) override {}
  void channel_end(std::string_view) override {}
  std::atomic<int> deltas{0};
  Clock::time_point first_delta;
  Clock::time_point completed;
};

rt::Task<std::optional<Result<db::WorkspaceDb>>> open_db(std::filesystem::path root) {
  co_return co_await db::open_workspace_db(std::move(root));
}

struct Fixture {
  testing::TestApp app;
  std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();
  std::optional<db::WorkspaceDb> db;
  std::string session_id;

  bool setup() {
    app.state().events = sink;
    auto opened = testing::run_sync(app.runtime(), open_db(app.dir() / "ws"));
    if (!*opened) return false;
    db.emplace(std::move(**opened));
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
    auto session = testing::run_sync(app.runtime(), assistant::repository::insert_assistant_session(
                                                        *db, ar::SessionKind::Interactive, "Bench", {}));
    if (!session) return false;
    session_id = session->id;
    return true;
  }

  // A user message and its queued run.
  std::string queue_run() {
    ar::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = session_id;
    m.role = ar::MessageRole::User;
    m.content = {ar::TextPart{"Write"}};
    m.created_at = now_ms();
    assistant::repository::NewRun run;
    run.session_id = session_id;
    run.connection_id = "conn";
    run.protocol_id = "openai";
    run.model_id = "stand-in-model";
    auto stored = testing::run_sync(app.runtime(), assistant::repository::store_user_message(*db, m, "conn", run));
    return stored && stored->new_run ? stored->new_run->id : std::string();
  }

  bool run(const std::string& run_id) {
    assistant::AssistantRunRequest r;
    r.session_id = session_id;
    r.connection_id = "conn";
    r.run_id = run_id;
    sink->deltas = 0;
    auto out = testing::run_sync(app.runtime(),
                                 assistant::execute_assistant_run({app.state(), *db, nullptr}, std::move(r)));
    return out && sink->deltas == kDeltas;
  }
};

void BM_CurlReadsTheStream(benchmark::State& state) {
  for (auto _ : state) {
    (void)g_server->script({g_entry});
    double seconds = curl_stream_seconds(g_server->url("/v1/chat/completions"));
    if (seconds < 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_RunFromFirstDeltaToCompletion(benchmark::State& state) {
  Fixture f;
  if (!f.setup()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    (void)g_server->script({g_entry});
    auto run_id = f.queue_run();
    if (!f.run(run_id)) {
      state.SkipWithError("the run did not complete with every delta");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(f.sink->completed - f.sink->first_delta).count());
  }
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

void BM_ProviderStreamAlone(benchmark::State& state) {
  Fixture f;
  if (!f.setup()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    (void)g_server->script({g_entry});
    double seconds = testing::run_sync(f.app.runtime(), read_stream_alone(f.app.state()));
    if (seconds < 0) {
      state.SkipWithError("the stream failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(BM_CurlReadsTheStream)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RunFromFirstDeltaToCompletion)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProviderStreamAlone)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();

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
  for (int i = 0; i < kDeltas; ++i) deltas.push_back({{"text", "tok "}});
  deltas.push_back({{"finish", "stop"}});
  g_entry = {{"route", "chat"}, {"openai", deltas}};

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto curl = reporter.times.find("BM_CurlReadsTheStream/iterations:7/manual_time");
  auto ours = reporter.times.find("BM_RunFromFirstDeltaToCompletion/iterations:7/manual_time");
  if (curl != reporter.times.end() && ours != reporter.times.end() && curl->second > 0)
    std::printf("engine run (first delta to run_completed) / curl -sN: %.2fx (goal <= 1.3x)\n",
                ours->second / curl->second);
  auto alone = reporter.times.find("BM_ProviderStreamAlone/iterations:7/manual_time");
  if (alone != reporter.times.end() && ours != reporter.times.end() && alone->second > 0)
    std::printf("engine run / the provider stream alone: %.2fx\n", ours->second / alone->second);
  double total = 0;
  for (double t : g_curl_totals) total += t;
  if (!g_curl_totals.empty() && ours != reporter.times.end())
    std::printf("engine run / curl's whole request: %.2fx\n",
                ours->second / (1000 * total / static_cast<double>(g_curl_totals.size())));
  benchmark::Shutdown();
  return 0;
}
