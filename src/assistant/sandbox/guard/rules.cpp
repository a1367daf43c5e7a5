// What the rules keep, for one call: by the folder that would hold a name (its device and
// inode), the name, and, where git's own processes are exempt, whose process asks.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// `dir` (open, looked at as `st`) and every folder above it as anchors, up to one that is
// one already (all above it are then too).
void anchor_from(Rules& rules, Fd dir, struct stat st) {
  for (int up = 0; up < kMaxAncestors; ++up) {
    if (!rules.anchors.insert(inode(st)).second) return;
    Fd parent(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above{};
    if (!parent || ::fstat(parent.get(), &above) != 0 || inode(above) == inode(st)) return;
    dir = std::move(parent);
    st = above;
  }
}

// The folder at `path`, following a link as stat does: open, and looked at.
Fd open_folder(const char* path, struct stat& st) {
  Fd dir(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir && ::fstat(dir.get(), &st) != 0) return Fd();
  return dir;
}

}  // namespace

bool hold_entry(Rules& rules, const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string name = path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  struct stat st{};
  Fd dir = open_folder(slash == 0 ? "/" : path.substr(0, slash).c_str(), st);
  if (!dir) return false;
  rules.held.insert({st.st_dev, st.st_ino, lowered(name)});
  anchor_from(rules, std::move(dir), st);
  return true;
}

bool anchor_folder(Rules& rules, const std::string& path, std::set<Inode>& into) {
  struct stat st{};
  if (Fd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); dir) {
    if (::fstat(dir.get(), &st) != 0) return false;
    into.insert(inode(st));
    anchor_from(rules, std::move(dir), st);
    return true;
  }
  // A folder reached through a link lies where the link leads; what holds the link is
  // anchored as for a file.
  if (!open_folder(path.c_str(), st)) return false;
  into.insert(inode(st));
  anchor_entry(rules, path);
  return true;
}

void anchor_entry(Rules& rules, const std::string& path, std::set<Inode>* into) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (into) into->insert(inode(st));
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened{};
    // Where the path led when opened, should it have changed since.
    if (dir && ::fstat(dir.get(), &opened) == 0) anchor_from(rules, std::move(dir), opened);
    return;
  }
  // A file (or a link): its folder holds it.
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return;
  struct stat folder{};
  if (Fd dir = open_folder(slash == 0 ? "/" : path.substr(0, slash).c_str(), folder))
    anchor_from(rules, std::move(dir), folder);
}

Judge::Inside Judge::inside_shield(const Located& at) {
  if (rules.shields.empty() && rules.locked.empty()) return Inside::none;
  const struct stat* st = at.dir_stat();
  if (!st) return Inside::locked;
  const struct statx_timestamp* born = at.dir_born();
  auto known = [&](const Inode& folder, const struct statx_timestamp& b) -> std::optional<Inside> {
    auto it = inside_.find(folder);
    if (it == inside_.end() || it->second.born_s != b.tv_sec || it->second.born_ns != b.tv_nsec) return std::nullopt;
    return it->second.inside;
  };
  if (born) {
    std::lock_guard hold(inside_lock_);
    if (auto k = known(inode(*st), *born)) return *k;
  }
  // Up from the folder to the first one that is a read-only entry or whose answer is known;
  // each folder passed on the way has the same answer (a locked entry in a shield, or one
  // below, is locked).
  struct Passed {
    Inode folder;
    struct statx_timestamp born;
  };
  std::vector<Passed> passed;
  if (born) passed.push_back({inode(*st), *born});
  Inside inside = Inside::none;
  Fd cur(::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0));
  Inode here = inode(*st);
  for (int up = 0;; ++up) {
    if (rules.locked.contains(here)) {
      inside = Inside::locked;
      break;
    }
    if (inside == Inside::none && rules.shields.contains(here)) inside = Inside::shield;
    Fd parent(cur ? Fd(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)) : Fd());
    struct statx above{};
    if (up >= kMaxAncestors || !parent ||
        ::statx(parent.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &above) != 0) {
      inside = Inside::locked;  // cannot be told: kept from everyone
      break;
    }
    const Inode next{makedev(above.stx_dev_major, above.stx_dev_minor), above.stx_ino};
    if (next == here) break;  // the root
    if (above.stx_mask & STATX_BTIME) {
      std::lock_guard hold(inside_lock_);
      if (auto k = known(next, above.stx_btime)) {
        if (*k == Inside::locked || inside == Inside::none) inside = *k;
        break;
      }
    }
    // Once inside a shield, only a locked entry above changes the answer: the folders on the
    // way up from here have an answer of their own.
    if (inside == Inside::none && (above.stx_mask & STATX_BTIME)) passed.push_back({next, above.stx_btime});
    cur = std::move(parent);
    here = next;
  }
  std::lock_guard hold(inside_lock_);
  if (inside_.size() + passed.size() >= kRemembered) inside_.clear();
  for (const auto& p : passed) inside_[p.folder] = {p.born.tv_sec, p.born.tv_nsec, inside};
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

bool Call::held_for_git(const Located& at, bool named_git, Judge::Inside read_only) {
  if (read_only == Judge::Inside::locked) {
    read_only_ = !named_git;
    return true;
  }
  if (!named_git && read_only == Judge::Inside::none) return false;
  if (git_own() || own_file(at)) return false;
  read_only_ = read_only != Judge::Inside::none && !named_git;
  return true;
}

bool Call::kept_name(const Located& at) {
  read_only_ = false;
  const Rules& rules = judge.rules;
  const struct stat* st = at.dir_stat();
  if (!st) return true;
  if (kept_from_all(rules, *st, at.name)) return true;
  // What git's own processes alone may change: a `.git` anywhere in the roots and what lies
  // in a read-only entry (a repository's git folder whole among them).
  const bool named_git = guarded(rules, st->st_dev) && iequal(at.name, ".git");
  return held_for_git(at, named_git, judge.inside_shield(at));
}

bool Call::kept(const Located& at, const struct stat* entry) {
  read_only_ = false;
  const Rules& rules = judge.rules;
  const struct stat* st = at.dir_stat();
  if (!st) return true;
  if (kept_from_all(rules, *st, at.name)) return true;
  const bool named_git = guarded(rules, st->st_dev) && iequal(at.name, ".git");
  Judge::Inside read_only = Judge::Inside::none;
  if (!rules.shields.empty() || !rules.locked.empty()) {
    struct stat here{};
    if (!entry && ::fstatat(at.dir.get(), at.name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0) entry = &here;
    read_only = judge.inside_shield(at);
    if (entry && read_only != Judge::Inside::locked) {
      if (rules.locked.contains(inode(*entry))) read_only = Judge::Inside::locked;
      else if (rules.shields.contains(inode(*entry))) read_only = Judge::Inside::shield;
    }
  }
  return held_for_git(at, named_git, read_only);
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
  read_only_ = false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return true;
  // A file no name reaches (made unnamed, or removed) is no shielded entry; outside the roots
  // only a read-only entry, or one in it, is.
  if (st.st_nlink == 0 || (!guarded(judge.rules, st.st_dev) && !judge.rules.holds_read_only())) return false;
  char where[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return true;
  // A pipe or a socket of no name ("pipe:[…]", "socket:[…]") is no entry of a folder.
  if (where[0] != '/') return !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode);
  Located at;
  if (locate(t, AT_FDCWD, std::string(where, static_cast<std::size_t>(n)), at) != 0) return true;
  struct stat there{};
  if (::fstatat(at.dir.get(), at.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || inode(there) != inode(st))
    return true;
  if (kept(at, &there)) return true;
  if (judge.rules.locked.contains(inode(st)) || (judge.rules.shields.contains(inode(st)) && !git_own())) {
    read_only_ = true;
    return true;
  }
  return repository_index(at);
}

bool Call::kept_open(const Located& at, int fd) {
  read_only_ = false;
  if (!at.dir_stat()) return true;
  if (at.in_proc) return kept_by_place(fd);
  struct stat file{};
  if (::fstat(fd, &file) != 0) return true;
  // Judged by the file opened, whatever name reached it.
  if (kept(at, &file)) return true;
  return repository_index(at);
}

namespace {

bool in_repository(const Rules& rules, const Located& at) {
  const struct stat* d = rules.git_exempt ? at.dir_stat() : nullptr;
  return d && rules.git_dirs.contains(inode(*d));
}

}  // namespace

bool Call::kept_in_repository(const Located& at, int fd) {
  if (!in_repository(judge.rules, at)) return false;
  Fd f(reopen(fd, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
