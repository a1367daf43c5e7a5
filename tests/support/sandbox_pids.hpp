// Processes that run in a sandbox's own pid namespace (a CLI agent inside its wall) know
// themselves by the id they have there: these find them on the host.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/proc_file.hpp"

namespace vexa::testing {

// The pid and parent of `pid` as /proc/<pid>/status tells them, with its ids in the nested
// pid namespaces (NSpid, outermost first).
struct ProcIds {
  pid_t ppid = 0;
  std::vector<pid_t> nspid;
};
inline std::optional<ProcIds> proc_ids(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (text.empty()) return std::nullopt;
  ProcIds out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "PPid:") fields >> out.ppid;
    if (key == "NSpid:")
      for (pid_t p; fields >> p;) out.nspid.push_back(p);
    if (key == "State:") {
      std::string state;
      fields >> state;
      if (state == "Z") return std::nullopt;  // ended, not reaped yet
    }
  }
  return out;
}

inline bool descends_from(pid_t pid, pid_t ancestor) {
  for (int hops = 0; pid > 1 && hops < 64; ++hops) {
    if (pid == ancestor) return true;
    auto ids = proc_ids(pid);
    if (!ids) return false;
    pid = ids->ppid;
  }
  return false;
}

// The host pid of the live process, below `ancestor`, whose id in its own (innermost) pid
// namespace is `inner`; none when there is no such process (any more).
inline std::optional<pid_t> host_pid_in_sandbox(pid_t inner, pid_t ancestor) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    auto ids = proc_ids(pid);
    if (!ids || ids->nspid.size() < 2 || ids->nspid.back() != inner) continue;
    if (descends_from(pid, ancestor)) return pid;
  }
  return std::nullopt;
}

}  // namespace vexa::testing
