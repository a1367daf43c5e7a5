// Following a path as the kernel would for the target, from this process: one name at a
// time, links read and followed here (so the folder that will hold the new name is known
// and held open), except inside /proc, where "self" is the target's and the kernel
// follows the per-process links (fd/N, cwd) into what the target holds.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel: ELOOP beyond

bool is_proc_root(int fd) {
  struct stat st{};
  return on_proc(fd) && ::fstat(fd, &st) == 0 && st.st_ino == 1;
}

// The names of `path` pushed so that the first is taken first (a stack).
void push_names(std::vector<std::string>& stack, const std::string& path) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) names.push_back(path.substr(i, j - i));
    i = j;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) stack.push_back(*it);
}

// A process's folder in /proc that is not the target's own.
bool another_process(const Target& t, const std::string& name) {
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return false;
  return name != std::to_string(t.tgid);
}

int open_root(Fd& out) {
  out = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return out ? 0 : -errno;
}

int read_link(int dir, const std::string& name, std::string& out) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return -errno;
  if (n > PATH_MAX) return -ENAMETOOLONG;
  out.assign(buf, static_cast<std::size_t>(n));
  return 0;
}

}  // namespace

bool on_proc(int fd) {
  struct statfs s{};
  return ::fstatfs(fd, &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

bool of_another_process(const Target& t, int fd) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  char where[PATH_MAX];
  const ssize_t n = ::readlink(self, where, sizeof where);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return true;
  std::string_view path(where, static_cast<std::size_t>(n));
  if (path == "/proc") return false;
  if (!path.starts_with("/proc/")) return true;
  path.remove_prefix(6);
  const std::string_view first = path.substr(0, path.find('/'));
  // Not a process's folder (/proc/sys, /proc/sysrq-trigger): what the kernel lets anyone do there.
  if (first.empty() || first.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return first != std::to_string(t.tgid) && first != std::to_string(t.tid);
}

int reopen(int fd, int flags, mode_t mode) {
  // This process's own descriptors, named through the folder that lists them.
  static const int own = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (own < 0 || fd < 0) {
    errno = own < 0 ? ENOENT : EBADF;
    return -1;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd);
  return ::openat(own, name, (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0 && owned_) ::close(fd_);
    owned_ = o.owned_;
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

namespace {

constexpr unsigned kMountIdUnique = 0x4000;  // STATX_MNT_ID_UNIQUE (6.8 and later)

// Whether the mount `id` is of /proc, asked of `fd` once per mount: such a number is never
// another mount's.
bool proc_mount(std::uint64_t id, int fd) {
  thread_local std::unordered_map<std::uint64_t, bool> known;
  if (auto it = known.find(id); it != known.end()) return it->second;
  if (known.size() >= 4096) known.clear();
  return known[id] = on_proc(fd);
}

}  // namespace

// The folder's inode, kind and birth in one call; its mount's number in `mount` (0 when the
// kernel does not tell it).
void Located::look(std::uint64_t* mount) const {
  dir_known_ = true;
  struct statx sx{};
  if (::statx(dir.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME | kMountIdUnique, &sx) == 0) {
    dir_st_ = {};
    dir_st_.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    dir_st_.st_ino = sx.stx_ino;
    dir_st_.st_mode = sx.stx_mode;
    dir_ok_ = true;
    born_known_ = sx.stx_mask & STATX_BTIME;
    born_ = sx.stx_btime;
    if (mount) *mount = (sx.stx_mask & kMountIdUnique) ? sx.stx_mnt_id : 0;
    return;
  }
  dir_ok_ = ::fstat(dir.get(), &dir_st_) == 0;
  if (mount) *mount = 0;
}

void Located::look_at_dir() {
  std::uint64_t mount = 0;
  look(&mount);
  in_proc = mount ? proc_mount(mount, dir.get()) : on_proc(dir.get());
}

void Located::dir_known(const struct stat& st, bool proc, const struct statx_timestamp* born) {
  dir_known_ = dir_ok_ = true;
  born_known_ = born != nullptr;
  if (born) born_ = *born;
  dir_st_ = st;
  in_proc = proc;
}

const struct stat* Located::dir_stat() const {
  if (!dir_known_) look();
  return dir_ok_ ? &dir_st_ : nullptr;
}

const struct statx_timestamp* Located::dir_born() const {
  if (!dir_known_) look();
  return dir_ok_ && born_known_ ? &born_ : nullptr;
}

namespace {

// The common case in one call: a folder path without links, which the kernel follows as it
// would for the target (same root, same mounts); anything with a link is walked by hand.
bool locate_without_links(int base, const std::string& path, Located& out) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t cut = path.rfind('/', end == 0 ? 0 : end - 1);
  std::string name = cut == std::string::npos ? path.substr(0, end) : path.substr(cut + 1, end - cut - 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  Fd fd(static_cast<int>(::syscall(__NR_openat2, base, folder.c_str(), &how, sizeof how)));
  if (!fd) return false;
  Located at;
  at.dir = std::move(fd);
  at.look_at_dir();
  // In /proc a name may be another process's: walked by hand.
  if (at.in_proc) return false;
  at.name = std::move(name);
  at.slash = end != path.size();
  out = std::move(at);
  return true;
}

// The folder that holds the last name: -EACCES when it lies in another process's folder in
// /proc (a walk from a descriptor there, or through a link of /proc, can end there).
int found(const Target& t, Fd dir, std::string name, bool slash, Located& out) {
  Located at;
  at.dir = std::move(dir);
  at.look_at_dir();
  if (at.in_proc && of_another_process(t, at.dir.get())) return -EACCES;
  at.name = std::move(name);
  at.slash = slash;
  out = std::move(at);
  return 0;
}

}  // namespace

int locate_from(const Target& t, int base, const std::string& path, Located& out, int& budget) {
  if (path.empty()) return -ENOENT;
  if (path.size() > PATH_MAX) return -ENAMETOOLONG;
  if (locate_without_links(base, path, out)) return 0;
  Fd cur;
  if (path[0] == '/') {
    if (int r = open_root(cur); r) return r;
  } else {
    cur = Fd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!cur) return -errno;
  }
  std::vector<std::string> stack;
  push_names(stack, path);
  bool slash = path.back() == '/';
  if (stack.empty()) return found(t, std::move(cur), ".", false, out);  // "/" alone
  for (;;) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) {
      if (is_proc_root(cur.get()) && another_process(t, name)) return -EACCES;
      return found(t, std::move(cur), std::move(name), slash, out);
    }
    if (name == ".") continue;
    if (name == "..") {
      Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return -errno;
      cur = std::move(up);
      continue;
    }
    if (on_proc(cur.get())) {
      // The target's own entries, not this process's.
      if (is_proc_root(cur.get()) && (name == "self" || name == "thread-self")) {
        if (name == "thread-self") {
          stack.push_back(std::to_string(t.tid));
          stack.push_back("task");
        }
        name = std::to_string(t.tgid);
      } else {
        if (is_proc_root(cur.get()) && another_process(t, name)) return -EACCES;
        struct stat st{};
        if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
        if (S_ISLNK(st.st_mode)) {
          std::string target;
          if (int r = read_link(cur.get(), name, target); r) return r;
          // /proc/mounts and /proc/net lead through "self": follow them here.
          if (target == "self" || target.starts_with("self/") || target.starts_with("thread-self")) {
            if (--budget < 0) return -ELOOP;
            push_names(stack, target);
            continue;
          }
          // Another process's links (its descriptors, its folders) lead nowhere for the target.
          if (of_another_process(t, cur.get())) return -EACCES;
        }
      }
      Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_CLOEXEC));
      if (!next) return -errno;
      cur = std::move(next);
      continue;
    }
    struct stat st{};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) {
      if (--budget < 0) return -ELOOP;
      std::string target;
      if (int r = read_link(cur.get(), name, target); r) return r;
      if (target.empty()) return -ENOENT;
      if (target[0] == '/')
        if (int r = open_root(cur); r) return r;
      push_names(stack, target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -errno;
    cur = std::move(next);
  }
}

int locate(const Target& t, int dirfd, const std::string& path, Located& out) {
  int budget = kMaxLinks;
  Located at;
  // From the root, nothing looked at proves the task is the one whose number it has.
  if (!path.empty() && path[0] == '/')
    if (int r = t.prove(); r) return r;
  if (path.empty() || path[0] != '/') {
    // A name alone lies in the folder itself (unless that is in /proc, walked by hand).
    const bool alone = !path.empty() && path.find('/') == std::string::npos && path != "." && path != "..";
    if (dirfd == AT_FDCWD) {
      if (int r = t.tasks ? t.tasks->cwd_of(t, at) : -ESRCH; r) return r;
    } else if (dirfd >= 0) {
      char fd_name[24];
      std::snprintf(fd_name, sizeof fd_name, "fd/%d", dirfd);
      at.dir = Fd(::openat(t.proc(), fd_name, O_PATH | O_CLOEXEC));
      if (!at.dir) return errno == ENOENT ? (t.prove() ? -ESRCH : -EBADF) : -errno;
      t.proven = true;
      at.look_at_dir();
      const struct stat* st = at.dir_stat();
      if (!st) return -EBADF;
      if (!S_ISDIR(st->st_mode)) return -ENOTDIR;
    } else {
      return -EBADF;
    }
    if (alone && !at.in_proc) {
      at.name = path;
      out = std::move(at);
      return 0;
    }
  }
  return locate_from(t, at.dir.get(), path, out, budget);
}

int follow_final_links(const Target& t, Located& at, int& budget) {
  for (;;) {
    if (at.name == "." || at.name == ".." || at.in_proc) return 0;
    at.looked = true;
    at.there = ::fstatat(at.dir.get(), at.name.c_str(), &at.entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!at.there) return errno == ENOENT ? 0 : -errno;
    if (!S_ISLNK(at.entry.st_mode)) return 0;
    if (--budget < 0) return -ELOOP;
    std::string target;
    if (int r = read_link(at.dir.get(), at.name, target); r) return r;
    if (target.empty()) return -ENOENT;
    Located next;
    if (int r = locate_from(t, at.dir.get(), target, next, budget); r) return r;
    // A slash after the name asks for a folder wherever the link leads.
    next.slash = next.slash || at.slash;
    at = std::move(next);
  }
}

namespace {

// Up to `n` bytes of the target's memory at `address`: how many, or -errno.
ssize_t read_memory(const Target& t, unsigned long long address, void* into, std::size_t n) {
  iovec local{into, n};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), n};
  const ssize_t got = ::process_vm_readv(t.tid, &local, 1, &remote, 1, 0);
  if (got < 0) return errno == EFAULT || errno == EIO ? -EFAULT : -errno;
  return got;
}

}  // namespace

int read_bytes(const Target& t, unsigned long long address, void* into, std::size_t n) {
  const ssize_t got = read_memory(t, address, into, n);
  if (got < 0) return static_cast<int>(got);
  return static_cast<std::size_t>(got) == n ? 0 : -EFAULT;
}

int read_string(const Target& t, unsigned long long address, std::string& out) {
  out.clear();
  if (address == 0) return -EFAULT;
  // A page at a time at most, so a string ending just before unmapped memory still reads;
  // a short piece first, which holds most names whole.
  char buf[4096];
  for (std::size_t piece = 256; out.size() <= PATH_MAX; piece = sizeof buf) {
    std::size_t in_page = std::min<std::size_t>(piece, 4096 - (address % 4096));
    const ssize_t got = read_memory(t, address, buf, in_page);
    if (got <= 0) return got < 0 ? static_cast<int>(got) : -EFAULT;
    if (const void* nul = std::memchr(buf, 0, static_cast<std::size_t>(got))) {
      out.append(buf, static_cast<std::size_t>(static_cast<const char*>(nul) - buf));
      return out.size() > PATH_MAX ? -ENAMETOOLONG : 0;
    }
    out.append(buf, static_cast<std::size_t>(got));
    address += static_cast<unsigned long long>(got);
  }
  return -ENAMETOOLONG;
}

}  // namespace vexa::guard
