// The repositories a command does not make or link in the writable roots. Git takes a
// folder holding HEAD beside objects and refs, or beside commondir, for a repository before
// it looks further up, and runs what its settings name: no folder becomes one but by git's
// own processes (whose folders are then git's own), outside a git folder only by `git init`
// or a bare clone, and nothing made in a `.git` leaves it. The index of a repository
// found in the roots is written only as the guard's copy, which links no repository the index did not link, whoever
// writes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

constexpr int kMaxAncestors = 256;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

Inode inode(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool in_roots(const Rules& rules, dev_t dev) {
  for (dev_t d : rules.guarded_devices)
    if (d == dev) return true;
  return false;
}

bool there(int dir, const char* name) {
  struct stat st{};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

constexpr int kNone = -1, kUnknown = -2;

// How many levels above `dir` (0: `dir` itself) the nearest folder named ".git" lies, with
// the folder holding it in `holder`; kNone when no folder up to "/" is one, kUnknown when
// the walk cannot be made.
int nearest_git_folder(int dir, Inode& holder) {
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  struct stat at{};
  if (!cur || ::fstat(cur.get(), &at) != 0) return kUnknown;
  for (int up = 0; up < kMaxAncestors; ++up) {
    Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above{}, named{};
    if (!parent || ::fstat(parent.get(), &above) != 0) return kUnknown;
    if (inode(above) == inode(at)) return kNone;
    if (::fstatat(parent.get(), ".git", &named, AT_SYMLINK_NOFOLLOW) == 0) {
      if (inode(named) == inode(at)) {
        holder = inode(above);
        return up;
      }
    } else if (errno != ENOENT) {
      return kUnknown;
    }
    cur = std::move(parent);
    at = above;
  }
  return kUnknown;
}

// Whether the folder `named_git` (a `.git` itself) or in `dir` is, or lies in, a `.git`.
bool inside_git_folder(int dir, bool named_git, bool unknown_is_inside) {
  if (named_git) return true;
  Inode holder{};
  const int depth = nearest_git_folder(dir, holder);
  return depth >= 0 || (depth == kUnknown && unknown_is_inside);
}

// Whether the git process `t` runs a command that lays repositories out: `git init`, or a
// clone that checks nothing out (`--bare`, `--mirror`). Every other command that writes
// the work tree (apply, checkout, merge, am, stash, a clone's checkout) writes content,
// and a repository's layout among it is content too. Not when it cannot be told.
bool lays_out_repositories(const Target& t) {
  Fd f(t.proc() >= 0 ? ::openat(t.proc(), "cmdline", O_RDONLY | O_CLOEXEC)
                     : ::open(("/proc/" + std::to_string(t.tgid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return false;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(f.get(), buf, sizeof buf)) > 0 && text.size() < (1U << 20);)
    text.append(buf, static_cast<std::size_t>(n));
  std::vector<std::string_view> args;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // git's own options before the command, those taking the next word as their value.
  std::size_t k = 1;
  while (k < args.size() && args[k].starts_with('-')) {
    const std::string_view a = args[k++];
    for (std::string_view with_value :
         {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix", "--attr-source"})
      if (a == with_value) ++k;
  }
  if (k >= args.size()) return false;
  if (args[k] == "init") return true;
  if (args[k] != "clone") return false;
  for (std::size_t i = k + 1; i < args.size(); ++i)
    if (args[i] == "--bare" || args[i] == "--mirror") return true;
  return false;
}

}  // namespace

bool Call::makes_repository(const Located& at) {
  const std::string& name = at.name;
  const bool head = same_name(name, "HEAD"), objects = same_name(name, "objects"), refs = same_name(name, "refs"),
             common = same_name(name, "commondir");
  if (!head && !objects && !refs && !common) return false;
  // Two such names made at once in one folder would each be judged without the other.
  if (!names_) names_ = std::unique_lock(judge.repository_names);
  const struct stat* st = at.dir_stat();
  if (!st) return true;
  const int dir = at.dir.get();
  if (!in_roots(judge.rules, st->st_dev) || there(dir, name.c_str())) return false;
  if (!head && !there(dir, "HEAD")) return false;
  if (!common && !there(dir, "commondir") && !((objects || there(dir, "objects")) && (refs || there(dir, "refs"))))
    return false;
  // Only git the user approved makes a repository, wherever it is; what it makes is its own.
  if (!git_own()) return true;
  // Outside a git folder, only as a repository it was asked to make (in one, git keeps its
  // worktrees' and submodules' folders).
  if (!judge.rules.git_dirs.contains(inode(*st)) && !inside_git_folder(dir, false, false) && !in_git_folder(at) &&
      !lays_out_repositories(t))
    return true;
  if (judge.rules.git_exempt && !judge.rules.git_dirs.contains(inode(*st))) {
    judge.rules.git_dirs.insert(inode(*st));
    judge.rules.shields.insert(inode(*st));
    judge.folders_moved();
  }
  return false;
}

bool Call::takes_out_of_git_folder(const Located& from, const Located& to) {
  const struct stat* st = from.dir_stat();
  if (!st) return true;
  if (!in_roots(judge.rules, st->st_dev)) return false;
  // What cannot be told is taken for inside where it comes from and outside where it goes.
  return inside_git_folder(from.dir.get(), same_name(from.name, ".git"), true) &&
         !inside_git_folder(to.dir.get(), to.name == ".git", false) && !git_own();
}

bool Call::repository_index(const Located& at) {
  const Rules& rules = judge.rules;
  if (!same_name(at.name, "index") || rules.git_dirs.empty()) return false;
  const struct stat* st = at.dir_stat();
  if (!st) return true;
  if (rules.git_dirs.contains(inode(*st))) return true;
  Fd cur(::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return true;
  struct stat here = *st;
  for (int up = 1; up < kMaxAncestors; ++up) {
    Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above{};
    if (!parent || ::fstat(parent.get(), &above) != 0) return true;  // cannot be told: kept
    if (inode(above) == inode(here)) return false;
    if (rules.git_dirs.contains(inode(above))) return true;
    cur = std::move(parent);
    here = above;
  }
  return true;
}

}  // namespace vexa::guard
