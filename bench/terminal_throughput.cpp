// Throughput of the embedded terminal: `cat` of a 50 MB file in a terminal of the real
// `vexa --headless`, read as the page reads it (Base64 messages on its event socket),
// against the same `cat` in a pty read by `script -qc` in the same run, in turn. The pty
// itself sets the pace of both and its speed swings from one cat to the next, so the
// figure is the median of the rounds' ratios of the throughputs (goal: at least 1x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/median.hpp"
#include "support/once.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_page.hpp"
#include "support/vexa_process.hpp"

using namespace vexa;
using bench::median;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t k_bytes = 50u << 20;
constexpr int k_rounds = 7;

// Thrown by a failed step and caught in main, so the vexa started there is stopped.
struct Stopped {
  std::string what;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double time_script(const std::filesystem::path& file) {
  platform::Command c;
  c.argv = {"script", "-qc", "cat '" + file.string() + "'", "/dev/null"};
  c.stdin_mode = platform::Stdio::null;
  c.stdout_mode = platform::Stdio::null;
  c.stderr_mode = platform::Stdio::null;
  auto t0 = Clock::now();
  auto p = platform::spawn(c);
  if (!p) throw Stopped{"script: " + p.error().text};
  p->wait_blocking();
  return seconds_since(t0);
}

double time_vexa(testing::VexaProcess& vexa, testing::TerminalPage& page, int n, const std::filesystem::path& dir) {
  const std::string channel = page.channel(n);
  // The page's side holds one round's output at a time, in memory made ready beforehand.
  page.reserve(channel, k_bytes + (1u << 20));
  nlohmann::json open{{"workspaceId", nullptr},
                      {"cwd", dir.string()},
                      {"cols", 120},
                      {"rows", 40},
                      {"onEvent", {{"__channel", channel}}}};
  auto id = vexa.call("terminal_open", open.dump()).json().get<std::string>();
  auto write = [&](const std::string& data) {
    vexa.call("terminal_write", nlohmann::json{{"sessionId", id}, {"data", data}}.dump());
  };
  write("stty -echo; echo READY\r");
  page.wait_text(channel, "READY\r\n");
  std::size_t start = page.size(channel);
  auto t0 = Clock::now();
  write("cat big.bin; echo; echo __END__\r");
  if (!page.wait_text(channel, "\r\n__END__\r\n", start + k_bytes)) throw Stopped{"the terminal output did not end"};
  double s = seconds_since(t0);
  vexa.call("terminal_close", nlohmann::json{{"sessionId", id}}.dump());
  page.forget(channel);
  return s;
}

}  // namespace

int main() {
  testing::TempDir dir;
  {
    // Printable text, so the tty passes it as it is.
    std::ofstream f(dir / "big.bin", std::ios::binary);
    std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ !#%&()*+,-./:;<=>?@[]^_{|}~\n";
    for (std::size_t n = 0; n < k_bytes; n += line.size()) f << line;
  }
  auto vexa = testing::VexaProcess::start(dir / "home", {{"SHELL", "/bin/bash"}});
  if (!vexa) {
    std::fprintf(stderr, "vexa: %s\n", vexa.error().text.c_str());
    return 1;
  }
  testing::TerminalPage page(**vexa, "bench-page");
  std::vector<double> base, ours, ratios;
  const int rounds = bench::rounds(k_rounds);
  try {
    for (int i = 0; i < rounds; ++i) {
      base.push_back(time_script(dir / "big.bin"));
      ours.push_back(time_vexa(**vexa, page, i, dir.path()));
      ratios.push_back(base.back() / ours.back());
    }
  } catch (const Stopped& s) {
    std::fprintf(stderr, "%s\n", s.what.c_str());
    return 1;  // leaving main stops the vexa
  }
  const double mb = static_cast<double>(k_bytes) / (1 << 20);
  const double b = median(base), o = median(ours);
  std::printf(
      "terminal cat of 50 MB, medians of %d rounds: through the bridge %.0f MB/s (%.2f s), script -qc %.0f MB/s "
      "(%.2f s)\n",
      rounds, mb / o, o, mb / b, b);
  std::printf("ratio of the throughputs: %.2fx (goal >= 1x); rounds %.2fx to %.2fx\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  page.leave();
  (*vexa)->stop();
  return 0;
}
