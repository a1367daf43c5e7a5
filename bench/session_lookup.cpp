// A session command finding its session by id among 10 and among 1,000 workspaces, each
// holding one session: `assistant_get_session` of a missing id, of the first-made and of the
// last-made session, in the same run. Prints the times and the ratios of 1,000 to 10
// (goal: the cost does not grow with the workspaces, every ratio at most 1.5x).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/measure.hpp"
#include "support/once.hpp"
#include "support/test_app.hpp"
#include "support/workspaces.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

using namespace vexa;
using bench::best_of;
using bench::die;
using bench::must;
namespace fs = std::filesystem;

namespace {

struct Times {
  double missing = 0, first = 0, last = 0;  // microseconds per lookup
};

constexpr int kCalls = 200;

// The best of five batches of `kCalls` lookups of `id`, per lookup.
double per_lookup(testing::TestApp& app, const std::string& id, bool expect_found) {
  std::string body = nlohmann::json{{"sessionId", id}}.dump();
  auto answer = nlohmann::json::parse(must(app.call("assistant_get_session", body)));
  if (answer.is_null() == expect_found) die("assistant_get_session answered " + answer.dump() + " for " + id);
  double ms = best_of(bench::rounds(5), [&] {
    for (int i = 0; i < kCalls; ++i) must(app.call("assistant_get_session", body));
  });
  return ms * 1000.0 / kCalls;
}

Times measure(int workspaces) {
  testing::TestApp app;
  fs::path dir = bench::keep_workspaces_apart(app);
  std::string first, last;
  for (int i = 0; i < workspaces; ++i) {
    auto id = nlohmann::json::parse(must(app.call("workspace_create"))).get<std::string>();
    auto session = nlohmann::json::parse(
        must(app.call("workspace_get_or_create_session", nlohmann::json{{"workspaceId", id}}.dump())));
    std::string session_id = session["session"]["id"];
    if (i == 0) first = session_id;
    last = session_id;
  }
  // A folder changed within the last second is looked into again on every miss: the
  // measure is of the settled state.
  if (!bench::once()) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Times t;
  t.missing = per_lookup(app, new_uuid(), false);
  t.first = per_lookup(app, first, true);
  t.last = per_lookup(app, last, true);
  return t;
}

}  // namespace

int main() {
  ::setenv("SPDLOG_LEVEL", "warn", 0);
  log::install();
  Times small = measure(10);
  if (bench::once()) {
    std::printf(
        "lookup of a session by id among 10 workspaces, microseconds per command: missing %.1f, first-made "
        "%.1f, last-made %.1f\n",
        small.missing, small.first, small.last);
    return 0;
  }
  Times large = measure(1000);
  std::printf("lookup of a session by id, microseconds per command (10 workspaces / 1,000 workspaces)\n");
  auto row = [](const char* what, double a, double b) {
    std::printf("  %-10s %8.1f / %8.1f   ratio %.2fx\n", what, a, b, b / a);
  };
  row("missing", small.missing, large.missing);
  row("first-made", small.first, large.first);
  row("last-made", small.last, large.last);
  return 0;
}
