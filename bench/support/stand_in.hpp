#pragma once
// What the stream benchmarks share: curl reading the stand-in server's stream as the
// baseline, and a reporter that keeps each benchmark's time for the printed ratios.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexa::bench {

// Seconds from the first byte of the body to its end, and of the whole request.
struct CurlTimes {
  double body = 0;
  double total = 0;
};

// `curl -sN` POSTs "{}" to `url` and reads the answer to /dev/null; none when curl failed.
inline std::optional<CurlTimes> curl_reads(const std::string& url) {
  std::vector<std::string> args = {"curl", "-sN",       "--noproxy", "*",
                                   "-o",   "/dev/null", "-w",        "%{time_starttransfer} %{time_total}",
                                   "-X",   "POST",      "-H",        "Content-Type: application/json",
                                   "-d",   "{}",        url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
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
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double start = 0, total = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out.c_str(), "%lf %lf", &start, &total) != 2)
    return std::nullopt;
  return CurlTimes{total - start, total};
}

// Keeps the adjusted real time of every run by its benchmark name.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second <= 0) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace vexa::bench
