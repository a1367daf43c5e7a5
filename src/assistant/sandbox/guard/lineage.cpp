// Whose process a call comes from: the command's own, git's own, or something git or the
// command started. Looked at in /proc only when a call's answer depends on it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kPruneAt = 4096;

struct Stat {
  pid_t ppid = 0;
  unsigned long long start = 0;  // in clock ticks since boot: with the pid, names one process
};

// The stat of the process `dir` (its folder in /proc) names.
bool read_stat(int dir, Stat& out) {
  char buf[1024];
  if (!read_proc_text(dir, "stat", buf, sizeof buf)) return false;
  // "pid (comm) state ppid ..." where comm may hold anything: the fields follow its last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    if (field == 4) out.ppid = static_cast<pid_t>(std::strtol(p, nullptr, 10));
    if (field == 22) out.start = std::strtoull(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  return true;
}

// The folder in /proc of process `pid`: every read through it is of that process, even if
// the number is another's by then (the reads fail).
Fd open_proc(pid_t pid) {
  return Fd(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool read_stat_of(pid_t pid, Stat& out) {
  Fd dir = open_proc(pid);
  return dir && read_stat(dir.get(), out);
}

// The process's folder, when the target is its first thread: the one its calls already hold.
int process_dir(const Target& t) { return t.tid == t.tgid ? t.proc() : -1; }

bool inode_of(const std::string& path, Inode& out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

}  // namespace

Lineage::Lineage(const Rules& rules, pid_t command) : rules_(rules), command_(command) {
  (void)inode_of("/proc/self/exe", guard_);
  Stat st;
  if (read_stat_of(command, st)) records_[command] = Record{st.start, State::User, false};
}

Lineage::Program Lineage::program_of(int proc, pid_t pid) {
  struct stat st{};
  if (::fstatat(proc, "exe", &st, 0) != 0) return Program::Other;
  const Inode exe{st.st_dev, st.st_ino};
  if (rules_.git_programs.contains(exe)) return Program::Git;
  if (exe == guard_ && pid == command_ && shell_ == Inode{}) return Program::Guard;
  if (exe == shell_) return Program::Shell;
  // The command's first program is its shell (the guard starts it itself), unless the
  // command could have put it there.
  if (pid == command_ && shell_ == Inode{}) {
    char where[PATH_MAX];
    ssize_t n = ::readlinkat(proc, "exe", where, sizeof where);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return Program::Other;
    const std::string_view path(where, static_cast<std::size_t>(n));
    for (const auto& root : rules_.roots)
      if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/' || root == "/"))
        return Program::Other;
    shell_ = exe;
    return Program::Shell;
  }
  return Program::Other;
}

Lineage::State Lineage::observe(pid_t pid, int depth, int dir) {
  Stat st;
  if (pid <= 0 || depth > kMaxDepth) return State::Other;
  Fd opened;
  if (dir < 0) {
    opened = open_proc(pid);
    dir = opened.get();
  }
  if (dir < 0 || !read_stat(dir, st)) return State::Other;
  if (auto it = records_.find(pid); it != records_.end()) {
    Record& r = it->second;
    if (r.start == st.start) {
      if (r.exec_pending) {
        r.exec_pending = false;
        // The shell the command starts with runs git and nothing else: any other program
        // it execs (a script of the same shell among them) is not the command's own.
        const Program now = program_of(dir, pid);
        const bool launching = r.state == State::User && pid == command_ && !r.started;
        if (r.state == State::Other) {
        } else if (now == Program::Git) {
          r.state = State::Git;
        } else if (launching && now == Program::Shell) {
          r.started = true;
        } else if (!(launching && now == Program::Guard)) {
          r.state = State::Other;
        }
      }
      return r.state;
    }
    records_.erase(it);  // its number is another process's now
  }
  if (pid == command_) return State::Other;
  // Never seen: it has run nothing since its fork, so it runs what its parent ran then,
  // and inherits what its parent was then (no looser than what the parent is now).
  State state = observe(st.ppid, depth + 1);
  Stat again;
  if (!read_stat(dir, again) || again.ppid != st.ppid) return State::Other;
  const Program program = program_of(dir, pid);
  if ((state == State::User && program != Program::Shell) || (state == State::Git && program != Program::Git))
    state = State::Other;
  // Those gone go now and then; the next sweep waits for as many again as are left.
  if (records_.size() >= prune_at_) {
    for (auto it = records_.begin(); it != records_.end();) {
      Stat s;
      bool gone = it->first != command_ && (!read_stat_of(it->first, s) || s.start != it->second.start);
      it = gone ? records_.erase(it) : std::next(it);
    }
    prune_at_ = std::max(kPruneAt, 2 * records_.size());
  }
  records_[pid] = Record{st.start, state, false};
  return state;
}

void Lineage::exec_seen(const Target& t) {
  if (observe(t.tgid, 0, process_dir(t)) == State::Other) return;
  records_[t.tgid].exec_pending = true;
}

bool Lineage::git_own(const Target& t) {
  if (observe(t.tgid, 0, process_dir(t)) != State::Git) return false;
  Fd opened = process_dir(t) < 0 ? open_proc(t.tgid) : Fd();
  const int proc = process_dir(t) < 0 ? opened.get() : process_dir(t);
  if (proc >= 0 && program_of(proc, t.tgid) == Program::Git) return true;
  records_[t.tgid].state = State::Other;
  return false;
}

}  // namespace vexa::guard
