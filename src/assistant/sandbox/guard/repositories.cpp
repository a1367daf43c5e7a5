// The repositories a command does not make or link in the writable roots. Git takes a
// folder holding HEAD beside objects and refs, or beside commondir, for a repository before
// it looks further up, and runs what its settings name: no folder becomes one but by git's
// own processes (whose folders are then git's own), and nothing made in a `.git` leaves it. The index of a repository
// found in the roots is written only as the guard's copy, which links no repository the index did not link, whoever
// writes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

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
