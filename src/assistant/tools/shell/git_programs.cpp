/*
 * Finds the git on PATH, asks it where its own programs live, and gathers the real locations of
 * the regular files in both places without duplicates. Answers are kept for the life of the
 * process, by the path found. One mutex covers the lookup and the run of git, so a second caller
 * waits for the first answer instead of asking again.
 */
#include "assistant/tools/shell/git_programs.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>

#include "platform/process.hpp"
#include "util/path_confinement.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;

std::vector<fs::path> git_programs() {
  static std::mutex mutex;
  static std::map<fs::path, std::vector<fs::path>> known;
  auto git = platform::find_program("git");
  if (!git) return {};
  std::lock_guard lock(mutex);
  if (auto it = known.find(*git); it != known.end()) return it->second;
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    auto real = path_confinement::real_location(p);
    struct stat st{};
    if (real && ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        std::find(out.begin(), out.end(), *real) == out.end())
      out.push_back(*real);
  };
  add(*git);
  platform::Command c;
  c.argv = {git->string(), "--exec-path"};
  c.cwd = "/";  // in no repository, with no settings of anyone's
  c.clear_env = true;
  auto ran = platform::run_to_completion(
      std::move(c), {.max_stdout_bytes = 4096, .max_stderr_bytes = 4096, .timeout = std::chrono::seconds(10)});
  if (ran && ran->status.success()) {
    std::string dir = ran->stdout_bytes;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    // git's own transport for http(s) and ftp, which runs its fetch there.
    if (fs::path(dir).is_absolute())
      for (const char* program : {"git", "git-remote-http"}) add(fs::path(dir) / program);
  }
  // Stored even when git failed or timed out: later calls then get just the PATH program and do
  // not ask again.
  known[*git] = out;
  return out;
}

}  // namespace vexa::assistant::tools
