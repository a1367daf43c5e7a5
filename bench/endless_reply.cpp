// A model that streams ten times the bound of a reply (a local model repeating itself):
// the run through the engine, the stored reply and the announced deltas, with the peak
// resident memory it took printed as a multiple of the bound (goal: at most 3x), and beside
// the peak of an ordinary reply measured in the same run. The heap is tuned as the
// application tunes it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "assistant/providers/transport.hpp"
#include "assistant/repository/async.hpp"
#include "platform/credential_store.hpp"
#include "support/model_server.hpp"
#include "support/session_runs.hpp"
#include "support/test_app.hpp"
#include "util/memory.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
namespace ar = vexa::assistant::records;

constexpr std::size_t kBound = assistant::providers::kMaxReplyBytes;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  return -1;
}

// Forgets the peak so far (where the system allows it) and answers the resident size now.
long measure_from_here() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

// Takes every event and keeps nothing, as a page that reads as fast as it is sent.
class DiscardingSink : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  void channel_message(std::string_view, std::uint64_t, std::string) override {}
  void channel_end(std::string_view) override {}
};

std::string repeated_line() {
  std::string out;
  while (out.size() < 4000) out += "All work and no play makes Jack a dull boy. ";
  return out;
}

struct Measured {
  bool ran = false;
  long growth_kib = 0;
  std::size_t kept = 0;
  std::size_t sent = 0;
  double seconds = 0;
};

Measured reply_of(testing::TestApp& app, bench::SessionRuns& runs, testing::ModelServer& server, std::size_t offered) {
  Measured out;
  (void)server.reset();
  (void)server.script({{"route", "chat"},
                       {"openai", {{{"role", "assistant"}}}},
                       {"endless", {{"text", repeated_line()}}},
                       {"endless_batch", 16},
                       {"endless_bytes", offered}});
  if (!runs.new_session()) return out;
  auto run_id = runs.queue_run("Go on", "openai");
  const long before = measure_from_here();
  auto start = Clock::now();
  (void)runs.run(run_id);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.growth_kib = status_kib("VmHWM:") - before;
  auto messages =
      testing::run_sync(app.runtime(), assistant::repository::list_assistant_messages(*runs.db, runs.session_id));
  if (!messages) return out;
  for (const auto& m : *messages)
    if (m.role == ar::MessageRole::Assistant)
      for (const auto& part : m.content)
        if (const auto* t = std::get_if<ar::TextPart>(&part)) out.kept += t->text.size();
  if (auto requests = server.requests())
    for (const auto& r : *requests)
      if (r["route"] == "chat") out.sent = r.value("sent", std::size_t{0});
  out.ran = true;
  return out;
}

}  // namespace

int main() {
  tune_allocator();  // as the application does first thing
  auto server = testing::ModelServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  testing::TestApp app;
  app.state().events = std::make_shared<DiscardingSink>();
  bench::SessionRuns runs{app};
  assistant::providers::ProviderConnection c;
  c.id = "conn";
  c.name = "Stand-in";
  c.protocol_id = c.provider_id = "openai";
  c.base_url = server->base_url() + "/v1";
  c.secret_ref = "provider-connection::conn";
  c.model_id = "stand-in-model";
  c.enabled = true;
  if (!runs.open() || !app.state().config->add_provider_connection(c) ||
      !platform::store_provider_secret(*app.state().credentials, c.secret_ref, "sk-bench")) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }

  (void)reply_of(app, runs, *server, 64 * 1024);  // warms the stand-in, the session and the heap
  Measured ordinary = reply_of(app, runs, *server, kBound / 16);
  Measured endless = reply_of(app, runs, *server, 10 * kBound);
  if (!ordinary.ran || !endless.ran) {
    std::fprintf(stderr, "a run failed to run\n");
    return 1;
  }
  const double mib = 1024.0 * 1024.0;
  std::printf("bound of a reply: %.0f MiB\n", static_cast<double>(kBound) / mib);
  std::printf("ordinary reply of %.1f MiB: peak resident +%.1f MiB\n", static_cast<double>(ordinary.kept) / mib,
              static_cast<double>(ordinary.growth_kib) / 1024);
  std::printf(
      "reply offered 10x the bound (%.0f MiB): read until %.1f MiB of the stand-in's stream, kept %.1f MiB, "
      "ended in %.2f s; peak resident +%.1f MiB = %.1f x the cap (goal <= 3x)\n",
      10 * static_cast<double>(kBound) / mib, static_cast<double>(endless.sent) / mib,
      static_cast<double>(endless.kept) / mib, endless.seconds, static_cast<double>(endless.growth_kib) / 1024,
      static_cast<double>(endless.growth_kib) * 1024 / static_cast<double>(kBound));
  return endless.kept == kBound ? 0 : 1;
}
