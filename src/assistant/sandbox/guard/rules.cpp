// What the rules keep, for one call: by the folder that would hold a name (its device and
// inode), the name, and, where git's own processes are exempt, whose process asks.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

constexpr int kMaxAncestors = 256;
constexpr std::size_t kRemembered = 65536;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

Inode inode(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool guarded(const Rules& rules, dev_t dev) {
  for (dev_t d : rules.guarded_devices)
    if (d == dev) return true;
  return false;
}

// Kept from every process: the shielded names in the roots and the held entries.
bool kept_from_all(const Rules& rules, const struct stat& dir, const std::string& name) {
  if (!rules.held.empty() && rules.held.contains({dir.st_dev, dir.st_ino, lowered(name)})) return true;
  if (!guarded(rules, dir.st_dev)) return false;
  for (const auto& shield : rules.names)
    if (iequal(name, shield)) return true;
  return false;
}

}  // namespace

bool hold_entry(Rules& rules, const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string name = path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  struct stat st{};
  if (::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  rules.held.insert({st.st_dev, st.st_ino, lowered(name)});
  anchor_entry(rules, slash == 0 ? "/" : path.substr(0, slash), false);
  return true;
}

void anchor_entry(Rules& rules, const std::string& path, bool shield) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (shield) rules.shields.insert(inode(st));
  Fd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A file: its folder holds it.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return;
    dir = Fd(::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
  }
  for (int up = 0; up < kMaxAncestors; ++up) {
    if (::fstat(dir.get(), &st) != 0 || !rules.anchors.insert(inode(st)).second) return;
    Fd parent(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above{};
    if (!parent || ::fstat(parent.get(), &above) != 0 || inode(above) == inode(st)) return;
    dir = std::move(parent);
  }
}

bool Judge::inside_shield(int dir, const struct stat& st) {
  if (rules.shields.empty()) return false;
  if (auto known = inside_.find(inode(st)); known != inside_.end()) return known->second;
  bool inside = false;
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  struct stat at = st;
  for (int up = 0; cur && up < kMaxAncestors; ++up) {
    if (rules.shields.contains(inode(at))) {
      inside = true;
      break;
    }
    Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above{};
    if (!parent || ::fstat(parent.get(), &above) != 0) {
      inside = true;  // cannot be told: kept
      break;
    }
    if (inode(above) == inode(at)) break;
    cur = std::move(parent);
    at = above;
  }
  if (inside_.size() >= kRemembered) inside_.clear();
  inside_[inode(st)] = inside;
  return inside;
}

// Without the exemption nothing below changes: what these sets name is mounted or refused
// then, and a number given out again could only make the guard refuse more. The threads
// serving calls read them unlocked.
void Judge::replaced(const struct stat& old, const struct stat& now) {
  if (!rules.git_exempt) return;
  if (rules.shields.erase(inode(old))) rules.shields.insert(inode(now));
  // The file replaced is none once that was its last name.
  if (old.st_nlink <= 1) written.erase(inode(old));
}

void Judge::removed(const struct stat& entry) {
  if (!rules.git_exempt) return;
  // A file with another name left is still the entry it was.
  if (!S_ISDIR(entry.st_mode) && entry.st_nlink > 1) return;
  written.erase(inode(entry));
  rules.shields.erase(inode(entry));
  if (!S_ISDIR(entry.st_mode)) return;
  for (auto* set : {&rules.anchors, &rules.git_dirs, &rules.work_trees}) set->erase(inode(entry));
  folders_moved();
}

bool Call::git_own() {
  if (through_link) return false;
  if (!own_) own_ = judge.rules.git_exempt && judge.lineage.git_own(t);
  return *own_;
}

bool Call::kept(const Located& at) {
  const Rules& rules = judge.rules;
  const struct stat* st = at.dir_stat();
  if (!st) return true;
  if (kept_from_all(rules, *st, at.name)) return true;
  // What git's own processes alone may change: a `.git` anywhere in the roots and, with the
  // exemption, the read-only entries (a repository's git folder whole among them).
  bool for_git = false;
  if (guarded(rules, st->st_dev)) {
    for_git = iequal(at.name, ".git");
    if (!for_git && rules.git_exempt) {
      struct stat entry{};
      for_git = (::fstatat(at.dir.get(), at.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                 rules.shields.contains(inode(entry))) ||
                judge.inside_shield(at.dir.get(), *st);
    }
  }
  return for_git && !git_own() && !own_file(at);
}

bool Call::in_git_folder(const Located& at) {
  const struct stat* st = at.dir_stat();
  if (!st || !judge.rules.git_exempt || !guarded(judge.rules, st->st_dev)) return false;
  if (judge.rules.git_dirs.contains(inode(*st))) return true;
  // A folder inside one: the nearest repository folder above it, within reason.
  Fd cur(::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0));
  for (int up = 0; cur && up < kMaxAncestors; ++up) {
    Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above{}, here{};
    if (!parent || ::fstat(parent.get(), &above) != 0 || ::fstat(cur.get(), &here) != 0) return true;
    if (inode(above) == inode(here)) return false;
    if (judge.rules.git_dirs.contains(inode(above))) return true;
    cur = std::move(parent);
  }
  return true;
}

bool Call::own_file(const Located& at) {
  if (!judge.rules.git_exempt || judge.written.empty()) return false;
  struct stat entry{};
  if (::fstatat(at.dir.get(), at.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode) ||
      !judge.written.contains(inode(entry)))
    return false;
  return !git_own();
}

bool Call::index_name(const Located& at) {
  const struct stat* st = at.dir_stat();
  if (!st || !judge.rules.git_dirs.contains(inode(*st))) return false;
  if (at.name == "index") return true;
  Fd f(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat entry{};
  if (!f || ::fstat(f.get(), &entry) != 0 || !S_ISREG(entry.st_mode)) return false;
  char head[4] = {};
  return ::pread(f.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         is_index(std::string_view(head, sizeof head));
}

bool Call::in_objects(const Located& at, std::string& prefix) {
  const struct stat* st = at.dir_stat();
  if (!st) return false;
  Fd objects(::openat(at.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat up{}, named{};
  if (!objects || ::fstat(objects.get(), &up) != 0) return false;
  Fd repository(::openat(objects.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat top{};
  if (!repository || ::fstat(repository.get(), &top) != 0 || !judge.rules.git_dirs.contains(inode(top)) ||
      ::fstatat(repository.get(), "objects", &named, AT_SYMLINK_NOFOLLOW) != 0 || inode(named) != inode(up))
    return false;
  // The folder's own name, as the folder of objects lists it.
  char where[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(at.dir.get())).c_str(), where, sizeof where);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return false;
  const std::string_view path(where, static_cast<std::size_t>(n));
  const std::string name(path.substr(path.find_last_of('/') + 1));
  struct stat listed{};
  if (!is_object_name(name, 2) || ::fstatat(objects.get(), name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      inode(listed) != inode(*st))
    return false;
  prefix = name;
  return true;
}

bool Call::made_for_an_add(const Located& at, bool folder) {
  if (!judge.rules.git_exempt || git_own()) return false;
  const struct stat* st = at.dir_stat();
  if (!st) return false;
  if (folder) {
    // objects/<two digits>, in a repository folder's objects.
    if (!is_object_name(at.name, 2)) return false;
    Fd repository(::openat(at.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat top{}, named{};
    return repository && ::fstat(repository.get(), &top) == 0 && judge.rules.git_dirs.contains(inode(top)) &&
           ::fstatat(repository.get(), "objects", &named, AT_SYMLINK_NOFOLLOW) == 0 && inode(named) == inode(*st);
  }
  std::string prefix;
  if (in_objects(at, prefix)) return !is_object_name(at.name, 38) && !is_object_name(at.name, 62);
  // The lock of an index in the repository folder itself.
  if (!judge.rules.git_dirs.contains(inode(*st)) || !at.name.ends_with(".lock") || at.name.size() <= 5) return false;
  Located stem;
  stem.dir = Fd(::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0));
  stem.name = at.name.substr(0, at.name.size() - 5);
  return stem.dir && index_name(stem);
}

void Call::git_folder_made(int dir, const std::string& name) {
  if (!judge.rules.git_exempt) return;
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  judge.rules.git_dirs.insert(inode(st));
  judge.rules.shields.insert(inode(st));
  judge.folders_moved();
}

bool Call::anchored(const Located& at) {
  struct stat st{};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  return judge.rules.anchors.contains(inode(st)) && !git_own();
}

bool Call::kept_by_place(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return true;
  // A file no name reaches (made unnamed, or removed) is no shielded entry.
  if (st.st_nlink == 0 || (!guarded(judge.rules, st.st_dev) && !judge.rules.shields.contains(inode(st)))) return false;
  char where[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where || where[0] != '/') return true;
  Located at;
  if (locate(t, AT_FDCWD, std::string(where, static_cast<std::size_t>(n)), at) != 0) return true;
  struct stat there{};
  if (::fstatat(at.dir.get(), at.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || inode(there) != inode(st))
    return true;
  return kept(at) || (judge.rules.shields.contains(inode(st)) && !git_own()) || repository_index(at);
}

bool Call::kept_open(const Located& at, int fd) {
  if (!at.dir_stat()) return true;
  // Another process's entries in /proc (its memory, its descriptors) are not written
  // through the guard, which may reach what the caller may not.
  if (at.foreign) return true;
  if (at.in_proc) return kept_by_place(fd);
  struct stat file{};
  if (::fstat(fd, &file) != 0) return true;
  return kept(at) || (judge.rules.shields.contains(inode(file)) && !git_own()) || repository_index(at);
}

namespace {

bool in_repository(const Rules& rules, const Located& at) {
  const struct stat* d = rules.git_exempt ? at.dir_stat() : nullptr;
  return d && rules.git_dirs.contains(inode(*d));
}

}  // namespace

bool Call::kept_in_repository(const Located& at) {
  if (!in_repository(judge.rules, at)) return false;
  const std::string name = at.slash ? at.name + "/" : at.name;
  Fd f(::openat(at.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || judge.written.contains(inode(st))) return false;
  char head[4] = {};
  const ssize_t n = ::pread(f.get(), head, sizeof head, 0);
  return (n <= 0 || is_index(std::string_view(head, static_cast<std::size_t>(n)))) && !git_own();
}

void Call::wrote(const Located& at, const struct stat& file) {
  if (!judge.rules.git_exempt || !S_ISREG(file.st_mode) || git_own()) return;
  if (in_repository(judge.rules, at) || in_git_folder(at)) judge.written.insert(inode(file));
}

}  // namespace vexa::guard
