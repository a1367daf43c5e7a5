#pragma once
// A benchmark that starts child processes stops them when it is interrupted (Ctrl+C, a
// timeout's SIGTERM, a closed terminal): a thread takes those signals, kills every child
// of the process with its process group, and ends the benchmark.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vexa::bench {

// Call first in main, before any thread or child exists: the signals are blocked in every
// thread made afterwards and taken by the watcher alone.
inline void stop_children_on_signal() {
  static sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::ifstream f(it->path() / "children");
      std::stringstream text;
      text << f.rdbuf();
      for (pid_t pid; text >> pid;) {
        // Children lead their own groups; a group takes the child's helpers along.
        if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
    }
    std::fprintf(stderr, "stopped by signal %d; its children are killed\n", sig);
    ::_exit(128 + sig);
  }).detach();
}

}  // namespace vexa::bench
