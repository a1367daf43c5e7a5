// `workspace_fork` of a workspace with 10,000 files and a database of about 100 MB,
// against `cp -a` of the same tree without the database files, measured in the same run
// (best of three each). Prints both times and the ratio (goal: at most 1.5x).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "db/workspace_db.hpp"
#include "platform/process.hpp"
#include "support/measure.hpp"
#include "support/once.hpp"
#include "support/test_app.hpp"
#include "support/workspaces.hpp"
#include "util/log.hpp"

using namespace vexa;
using bench::best_of;
using bench::die;
using bench::must;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts argv directly with no shell in between, so paths need no quoting. It blocks until the
// child exits, and a failed start or a non-zero exit goes to die.
void run(std::vector<std::string> argv) {
  platform::Command c;
  c.argv = std::move(argv);
  c.stderr_mode = platform::Stdio::inherit;
  auto p = platform::spawn(c);
  if (!p) die("spawn: " + p.error().text);
  auto status = p->wait_blocking();
  if (!status.success()) die(c.argv[0] + " failed: " + platform::exit_status_text(status));
}

}  // namespace

int main() {
  ::setenv("SPDLOG_LEVEL", "warn", 0);
  log::install();
  testing::TestApp app;
  fs::path dir = bench::keep_workspaces_apart(app);

  std::string id = nlohmann::json::parse(must(app.call("workspace_create"))).get<std::string>();
  fs::path root = dir / id;
  // 100 folders of 100 files make the 10,000. Sizes run from 200 to 4199 bytes: file 5 of folder
  // 41 gives 4105 % 4000 = 105, so 305 bytes.
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(root / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      std::ofstream(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
          << std::string(static_cast<std::size_t>(200 + (d * 100 + f) % 4000), 'x');
  }
  {
    // The shared lock covers only the lookup. The handle is copied out, so the long insert below
    // runs with the registry unlocked.
    std::shared_lock lock(app.state().workspace_registry->lock);
    auto db = *app.state().workspace_registry->registry.pools.at(id);
    lock.unlock();
    auto filled = db.run_blocking([](db::Connection& c) -> Result<bool> {
      // The recursion counts i from 1 to 1600, one row each: 1600 blobs of 65,536 bytes are
      // 104,857,600 bytes.
      if (auto e = c.exec("CREATE TABLE bulk(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 1600) INSERT INTO bulk SELECT randomblob(65536) FROM n;");
          !e)
        return fail(e.error());
      return true;
    });
    if (!filled) die(filled.error().text);
  }

  // The baseline's tree: the same files, without the database.
  fs::path plain = app.dir() / "plain";
  run({"cp", "-a", root.string(), plain.string()});
  // The prefix also matches side files that SQLite names after the database, such as
  // data.sqlite-wal.
  for (const auto& e : fs::directory_iterator(plain / ".vexa"))
    if (e.path().filename().string().starts_with("data.sqlite")) fs::remove(e.path());

  // Each run needs a target that does not exist yet: cp -a into an existing folder would put the
  // tree one level deeper, inside it.
  int n = 0;
  double cp = best_of(bench::rounds(3), [&] {
    fs::path target = app.dir() / ("cp-" + std::to_string(n++));
    run({"cp", "-a", plain.string(), target.string()});
  });
  // Every run forks the same source again, and the forks made so far stay on disk.
  double fork = best_of(bench::rounds(3), [&] {
    std::string body = R"({"request":{"workspaceId":")" + id + R"("}})";
    (void)must(app.call("workspace_fork", body));
  });

  // Decimal megabytes, so the blobs alone count as about 105.
  std::printf("fork of 10,000 files + %.0f MB database: %.1f ms\n",
              static_cast<double>(fs::file_size(root / ".vexa" / "data.sqlite")) / 1e6, fork);
  std::printf("cp -a of the same tree without the database: %.1f ms\n", cp);
  std::printf("ratio fork / cp -a: %.2fx (goal <= 1.5x)\n", fork / cp);
  return 0;
}
