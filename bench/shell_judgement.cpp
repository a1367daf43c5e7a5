// The shell judgement over a 5,000-line script: parsed once, split and judged with the new
// agent's rules, against `bash -n` parsing the same script, measured in the same run.
// Printed: both times and the ratio (goal: at most 1x), also against bash's parse alone
// (its start-up taken off).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "assistant/tools/shell/command_splitter.hpp"
#include "config/templates.hpp"
#include "support/once.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
const int kLines = std::getenv("VEXA_BENCH_LINES") ? std::atoi(std::getenv("VEXA_BENCH_LINES")) : 5000;

// A script of the usual shapes: pipelines, chains, substitutions, quoting, assignments,
// loops and conditionals, functions, heredocs, redirections and comments.
std::string make_script() {
  const char* blocks[] = {
      "git status --short | grep -v '^[?][?]' | wc -l\n",
      "count=$(find src -name '*.cpp' | wc -l) && echo \"files: $count\"\n",
      "for f in src/*.hpp; do\n  grep -n 'TODO' \"$f\" || true\ndone\n",
      "if [ -f build/CMakeCache.txt ]; then\n  cmake --build build -j4 2>&1 | tail -n 20\nelse\n  echo 'configure first' >&2\nfi\n",
      "cat <<EOF > notes.txt\nline one $HOME\nline two `date`\nEOF\n",
      "rg --line-number 'fn main' src/ tests/ | head -n 50\n",
      "export NAME=\"vexa\"; LANG=C sort -u list.txt > sorted.txt\n",
      "tar -czf out.tgz dist/ && sha256sum out.tgz | cut -d' ' -f1\n",
      "# a comment with 'quotes' and $(not a substitution)\n",
      "build() {\n  local dir=${1:-build}\n  make -C \"$dir\" all\n}\n",
      "case \"$mode\" in\n  fast) echo fast ;;\n  *) echo slow ;;\nesac\n",
      "while read -r line; do echo \"${line%%:*}\"; done < <(grep -r ':' config/)\n",
      "curl -sS https://example.invalid/api | jq '.items[] | .name' |& tee log.txt\n",
      "diff <(sort a.txt) <(sort b.txt) && echo same || echo differ\n",
      "git -C src log --oneline -5 -- '*.cpp' && git status --short && ls -la build\n",
      "test -f ./configure && [ -d out ] || head -n 20 README.md | wc -l\n",
      "x=$(( ${#PATH} + 1 )); printf '%s\\n' \"${x}\" \"${arr[@]:-none}\" >&2\n",
  };
  std::string out;
  int lines = 0;
  for (std::size_t i = 0; lines < kLines; ++i) {
    std::string b = blocks[i % (sizeof blocks / sizeof *blocks)];
    for (char c : b) lines += c == '\n';
    out += b;
  }
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// `bash -n file`, started directly (no shell in between), waited for.
double bash_n(const std::filesystem::path& file) {
  std::string path = file.string();
  char bash[] = "bash", n[] = "-n";
  char* argv[] = {bash, n, path.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
      status != 0)
    std::fprintf(stderr, "bash -n failed on %s\n", path.c_str());
  return seconds_since(t0);
}

}  // namespace

int main() {
  testing::TempDir dir;
  const std::string script = make_script();
  auto file = dir / "script.sh";
  auto empty = dir / "empty.sh";
  std::ofstream(file) << script;
  std::ofstream(empty) << "";

  auto shell = config::default_execution_capabilities().shell;
  shell.mode = config::ShellMode::Restricted;
  double ours = 1e9, bash = 1e9, bash_start = 1e9;
  std::size_t verdict = 0;
  // Best of many: the machine may be shared.
  for (int i = 0; i < bench::rounds(15); ++i) {
    auto t0 = Clock::now();
    auto check = assistant::tools::split_command_segments(shell, script, {}, {});
    ours = std::min(ours, seconds_since(t0));
    verdict = check.index();
    benchmark::DoNotOptimize(check);
    bash = std::min(bash, bash_n(file));
    bash_start = std::min(bash_start, bash_n(empty));
  }
  const double bash_parse = bash - bash_start;
  std::printf("%d-line script (%zu bytes), verdict %s\n", kLines, script.size(),
              verdict == 2   ? "needs approval"
              : verdict == 1 ? "blocked"
                             : "allowed");
  std::printf("split and judge: ours %.2f ms, bash -n %.2f ms, ratio %.2fx (goal: at most 1x)\n", ours * 1e3,
              bash * 1e3, ours / bash);
  if (bash_parse > 0)
    std::printf("  against bash's parse alone (%.2f ms of start-up taken off): %.2fx\n", bash_start * 1e3,
                ours / bash_parse);
  return 0;
}
