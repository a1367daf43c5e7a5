// The workspace file commands on large inputs, each against a baseline in the same run:
// - `workspace_search_artifacts` over a 100,000-file tree against `rg --files` piped to a
//   name filter (goal: at most 2x);
// - import and download of a 1 GiB file, with the process's peak resident size printed
//   (goal: under 100 MB), against `cp` of the same file.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/once.hpp"
#include "support/test_app.hpp"
#include "support/workspaces.hpp"
#include "util/log.hpp"

using namespace vexa;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string must(const CommandOutcome& out) {
  if (!out.ok) die(out.json);
  return out.json;
}

template <class F>
double seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The best of `n` runs.
template <class F>
double best_of(int n, F&& f) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) best = std::min(best, seconds(f));
  return best;
}

void shell(const std::string& line) {
  platform::Command c;
  c.argv = {"/bin/sh", "-c", line};
  c.stdout_mode = platform::Stdio::null;
  auto out = platform::run_to_completion(c);
  if (!out || !out->status.success()) die("failed: " + line);
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  log::install();
  testing::TestApp app;
  fs::path dirs = bench::keep_workspaces_apart(app);
  std::string id = nlohmann::json::parse(must(app.call("workspace_create", "{}"))).get<std::string>();
  fs::path root = dirs / id;

  // 1000 folders of 100 files; one file in a thousand holds the query in its name.
  for (int d = 0; d < 1000; ++d) {
    fs::path dir = root / "tree" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::string name = (f == 7 && d % 10 == 0 ? "Needle-" : "file-") + std::to_string(f) + ".txt";
      std::ofstream(dir / name) << "x";
    }
  }
  std::string body = nlohmann::json{{"request", {{"workspaceId", id}, {"query", "needle"}}}}.dump();
  std::size_t found = 0;
  double ours = best_of(bench::rounds(5), [&] {
    found = nlohmann::json::parse(must(app.call("workspace_search_artifacts", body))).size();
  });
  double rg = best_of(bench::rounds(5),
                      [&] { shell("rg --files --no-ignore --hidden '" + root.string() + "' | grep -i needle"); });
  std::printf(
      "workspace_search_artifacts over 100,000 files: %.1f ms (%zu found); rg --files | grep: %.1f ms; ratio %.2f (goal <= 2)\n",
      ours * 1000, found, rg * 1000, ours / rg);

  // A sparse 1 GiB file: the bytes are read and written in full, the disk holds little.
  fs::path big = app.dir() / "big.bin";
  {
    std::ofstream(big).close();
    fs::resize_file(big, 1ull << 30);
  }
  long before = peak_rss_kib();
  std::string import = nlohmann::json{{"workspaceId", id}, {"sourcePaths", {big.string()}}}.dump();
  double imported = seconds([&] { must(app.call("workspace_import_files", import)); });
  long after_import = peak_rss_kib();
  fs::path saved = app.dir() / "saved.bin";
  std::string download =
      nlohmann::json{{"request", {{"workspaceId", id}, {"path", "big.bin"}, {"destination", saved.string()}}}}.dump();
  double downloaded = seconds([&] { must(app.call("workspace_download_file", download)); });
  long after_download = peak_rss_kib();
  if (fs::file_size(saved) != (1ull << 30)) die("download is not whole");
  fs::remove(saved);
  double cp = seconds([&] { shell("cp '" + big.string() + "' '" + saved.string() + "'"); });
  std::printf("import 1 GiB: %.2f s, download 1 GiB: %.2f s; cp: %.2f s\n", imported, downloaded, cp);
  std::printf("peak resident size: %.1f MB before, %.1f MB after import, %.1f MB after download (goal < 100 MB)\n",
              before / 1024.0, after_import / 1024.0, after_download / 1024.0);
  fs::remove(saved);
  fs::remove(big);
  fs::remove(root / "big.bin");
  return after_download < 100 * 1024 || bench::once() ? 0 : 1;
}
