// The calls the filter hands over, done here with the names read once from the target.
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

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

}  // namespace

bool hold_entry(Rules& rules, const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string name = path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  struct stat st{};
  if (::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  rules.held.insert({st.st_dev, st.st_ino, lowered(name)});
  return true;
}

bool refused(const Rules& rules, int dir, const std::string& name) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return true;
  if (!rules.held.empty() && rules.held.contains({st.st_dev, st.st_ino, lowered(name)})) return true;
  bool guarded = false;
  for (dev_t d : rules.guarded_devices) guarded = guarded || d == st.st_dev;
  if (!guarded) return false;
  for (const auto& shield : rules.names)
    if (iequal(name, shield)) return true;
  if (rules.git_dirs.contains({st.st_dev, st.st_ino}))
    for (const auto& control : rules.control)
      if (name == control) return true;
  return name == ".git" && rules.work_trees.contains({st.st_dev, st.st_ino});
}

namespace {

struct Answer {
  long long val = 0;
  int error = 0;  // errno, or 0
  int fd = -1;    // a descriptor to give the target as the call's result
  unsigned fd_flags = 0;
  bool carry_on = false;  // let the kernel do the call (it makes no name)
};
Answer fail(int neg_errno) { return Answer{-1, -neg_errno}; }
Answer done(long r) { return r < 0 ? Answer{-1, errno} : Answer{r, 0}; }

bool still_valid(int listener, unsigned long long id) {
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// /proc/<tid> and what its status tells: the thread group and the mask for new entries.
int open_target(pid_t tid, Target& t) {
  t.tid = tid;
  t.proc = Fd(::open(("/proc/" + std::to_string(tid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!t.proc) return -ESRCH;
  Fd status(::openat(t.proc.get(), "status", O_RDONLY | O_CLOEXEC));
  if (!status) return -ESRCH;
  char buf[4096];
  ssize_t n = ::read(status.get(), buf, sizeof buf - 1);
  if (n <= 0) return -ESRCH;
  buf[n] = 0;
  if (const char* u = std::strstr(buf, "\nUmask:\t")) t.umask = static_cast<mode_t>(std::strtoul(u + 8, nullptr, 8));
  if (const char* g = std::strstr(buf, "\nTgid:\t")) t.tgid = static_cast<pid_t>(std::strtol(g + 7, nullptr, 10));
  if (t.tgid <= 0) return -ESRCH;
  t.mem = Fd(::openat(t.proc.get(), "mem", O_RDONLY | O_CLOEXEC));
  if (!t.mem) return -EPERM;
  // A target under another root (a nested sandbox of its own) would name other places.
  static const struct stat ours = [] {
    struct stat st{};
    ::stat("/", &st);
    return st;
  }();
  struct stat theirs{};
  if (::fstatat(t.proc.get(), "root", &theirs, 0) != 0) return -EPERM;
  if (theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino) return -EPERM;
  return 0;
}

std::string with_slash(const Located& l) { return l.slash ? l.name + "/" : l.name; }

// Why a call that only makes `at` (and fails when it is there) cannot: what the system
// answers for an entry that is there (nothing would be made: `mkdir -p` goes on), else the
// refusal; 0 when it may be made.
int refusal_to_make(const Rules& rules, const Located& at) {
  if (!refused(rules, at.dir.get(), at.name)) return 0;
  struct stat st{};
  return ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? -EEXIST : -EPERM;
}

Answer make_dir(const Rules& rules, const Target& t, int dirfd, unsigned long long path_at, mode_t mode) {
  std::string path;
  if (int r = read_string(t, path_at, path); r) return fail(r);
  Located at;
  if (int r = locate(t, dirfd, path, at); r) return fail(r);
  if (int r = refusal_to_make(rules, at); r) return fail(r);
  ::umask(t.umask);
  return done(::mkdirat(at.dir.get(), with_slash(at).c_str(), mode));
}

Answer make_node(const Rules& rules, const Target& t, int dirfd, unsigned long long path_at, mode_t mode, dev_t dev) {
  std::string path;
  if (int r = read_string(t, path_at, path); r) return fail(r);
  Located at;
  if (int r = locate(t, dirfd, path, at); r) return fail(r);
  if (int r = refusal_to_make(rules, at); r) return fail(r);
  ::umask(t.umask);
  return done(::mknodat(at.dir.get(), with_slash(at).c_str(), mode, dev));
}

Answer make_symlink(const Rules& rules, const Target& t, unsigned long long target_at, int dirfd,
                    unsigned long long path_at) {
  std::string target, path;
  if (int r = read_string(t, target_at, target); r) return fail(r);
  if (int r = read_string(t, path_at, path); r) return fail(r);
  Located at;
  if (int r = locate(t, dirfd, path, at); r) return fail(r);
  if (int r = refusal_to_make(rules, at); r) return fail(r);
  return done(::symlinkat(target.c_str(), at.dir.get(), with_slash(at).c_str()));
}

Answer make_link(const Rules& rules, const Target& t, int old_dirfd, unsigned long long old_at, int new_dirfd,
                 unsigned long long new_at, int flags) {
  std::string from, to;
  if (int r = read_string(t, old_at, from); r && !(r == -EFAULT && old_at == 0 && (flags & AT_EMPTY_PATH)))
    return fail(r);
  if (int r = read_string(t, new_at, to); r) return fail(r);
  Located dest;
  if (int r = locate(t, new_dirfd, to, dest); r) return fail(r);
  if (int r = refusal_to_make(rules, dest); r) return fail(r);
  if (flags & ~(AT_EMPTY_PATH | AT_SYMLINK_FOLLOW)) return fail(-EINVAL);
  if ((flags & AT_EMPTY_PATH) && from.empty()) {
    // The target's descriptor itself: linked through this process's view of it.
    if (old_dirfd == AT_FDCWD) return fail(-ENOENT);
    Fd file(::openat(t.proc.get(), ("fd/" + std::to_string(old_dirfd)).c_str(), O_PATH | O_CLOEXEC));
    if (!file) return fail(-EBADF);
    std::string self = "/proc/self/fd/" + std::to_string(file.get());
    return done(::linkat(AT_FDCWD, self.c_str(), dest.dir.get(), with_slash(dest).c_str(), AT_SYMLINK_FOLLOW));
  }
  Located src;
  if (int r = locate(t, old_dirfd, from, src); r) return fail(r);
  return done(::linkat(src.dir.get(), with_slash(src).c_str(), dest.dir.get(), with_slash(dest).c_str(),
                       flags & AT_SYMLINK_FOLLOW));
}

Answer rename_entry(const Rules& rules, const Target& t, int old_dirfd, unsigned long long old_at, int new_dirfd,
                    unsigned long long new_at, unsigned flags) {
  std::string from, to;
  if (int r = read_string(t, old_at, from); r) return fail(r);
  if (int r = read_string(t, new_at, to); r) return fail(r);
  Located src, dest;
  if (int r = locate(t, old_dirfd, from, src); r) return fail(r);
  if (int r = locate(t, new_dirfd, to, dest); r) return fail(r);
  // Either name, whichever way: a shielded entry is neither made nor moved away.
  if (refused(rules, src.dir.get(), src.name) || refused(rules, dest.dir.get(), dest.name)) return fail(-EPERM);
  return done(::syscall(__NR_renameat2, src.dir.get(), with_slash(src).c_str(), dest.dir.get(),
                        with_slash(dest).c_str(), flags));
}

// open with O_CREAT. An entry that is there is opened without O_CREAT (and, if it went
// meanwhile, looked up again); a name still missing is checked and then made here.
Answer open_creating(const Rules& rules, const Target& t, int dirfd, unsigned long long path_at, int flags,
                     mode_t mode) {
  std::string path;
  if (int r = read_string(t, path_at, path); r) return fail(r);
  const unsigned fd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
  flags = (flags | O_NOCTTY | O_CLOEXEC);
  for (int attempt = 0; attempt < 8; ++attempt) {
    Located at;
    if (int r = locate(t, dirfd, path, at); r) return fail(r);
    int budget = 40;
    if (!(flags & (O_EXCL | O_NOFOLLOW)))
      if (int r = follow_final_links(t, at, budget); r) return fail(r);
    const std::string name = with_slash(at);
    struct stat st{};
    const bool there = ::fstatat(at.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    int fd;
    if (there && !(flags & O_EXCL)) {
      // Nothing is made: a FIFO may wait for its other end, so it waits on a thread of its own.
      if (S_ISFIFO(st.st_mode) && !(flags & O_NONBLOCK)) return Answer{0, 0, -2};
      // Held to what was looked at: a link put in its place makes it look again.
      const int pinned = S_ISLNK(st.st_mode) ? 0 : O_NOFOLLOW;
      fd = ::openat(at.dir.get(), name.c_str(), (flags & ~(O_CREAT | O_EXCL)) | pinned);
      if (fd < 0 && (errno == ENOENT || (errno == ELOOP && pinned && !(flags & O_NOFOLLOW)))) continue;
    } else {
      if (int r = refusal_to_make(rules, at); r) return fail(r);
      ::umask(t.umask);
      fd = ::openat(at.dir.get(), name.c_str(), flags | O_NOFOLLOW, mode);
      if (fd < 0 && errno == ELOOP && !(flags & O_NOFOLLOW)) continue;  // a link came in its place: again
    }
    if (fd < 0) return fail(-errno);
    return Answer{0, 0, fd, fd_flags};
  }
  return fail(-ELOOP);
}

// A FIFO that is there, opened as the target asked; the open may wait for a reader.
void open_fifo_later(int listener, unsigned long long id, Target t, int dirfd, std::string path, int flags) {
  std::thread([=, t = std::move(t)]() {
    seccomp_notif_resp resp{};
    resp.id = id;
    Located at;
    int r = locate(t, dirfd, path, at);
    int fd = -1;
    if (r == 0) {
      int budget = 40;
      r = follow_final_links(t, at, budget);
    }
    if (r == 0) {
      fd = ::openat(at.dir.get(), with_slash(at).c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) r = -errno;
    }
    if (fd >= 0) {
      seccomp_notif_addfd add{};
      add.id = id;
      add.flags = SECCOMP_ADDFD_FLAG_SEND;
      add.srcfd = static_cast<unsigned>(fd);
      add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) < 0) {
        resp.error = -errno;
        resp.val = -1;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
      }
      ::close(fd);
      return;
    }
    resp.error = r;
    resp.val = -1;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }).detach();
}

Answer bind_socket(const Rules& rules, const Target& t, int sockfd, unsigned long long addr_at, socklen_t len) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, t.tgid, 0)));
  if (!pidfd) return fail(-ESRCH);
  Fd sock(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), sockfd, 0)));
  if (!sock) return fail(errno == ESRCH ? -ESRCH : -EBADF);
  int domain = 0;
  socklen_t dlen = sizeof domain;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0) return fail(-ENOTSOCK);
  // Only a Unix socket's address can name a file, and the socket's family cannot change.
  if (domain != AF_UNIX) return Answer{0, 0, -1, 0, true};
  sockaddr_un addr{};
  if (len < sizeof(sa_family_t) || len > sizeof addr) return fail(-EINVAL);
  if (int r = read_bytes(t, addr_at, &addr, len); r) return fail(r);
  const std::size_t path_room = len - offsetof(sockaddr_un, sun_path);
  // Unnamed or abstract: no file.
  if (path_room == 0 || addr.sun_path[0] == '\0')
    return done(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len));
  std::string path(addr.sun_path, strnlen(addr.sun_path, path_room));
  Located at;
  if (int r = locate(t, AT_FDCWD, path, at); r) return fail(r);
  if (int r = refusal_to_make(rules, at); r) return fail(r == -EEXIST ? -EADDRINUSE : r);
  sockaddr_un here{};
  here.sun_family = AF_UNIX;
  std::string name = with_slash(at);
  if (name.size() >= sizeof here.sun_path) return fail(-ENAMETOOLONG);
  std::memcpy(here.sun_path, name.data(), name.size());
  // bind names the file from the working folder: this one's, for the moment.
  Fd back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!back || ::fchdir(at.dir.get()) != 0) return fail(-EIO);
  ::umask(t.umask);
  Answer a = done(::bind(sock.get(), reinterpret_cast<sockaddr*>(&here),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)));
  if (::fchdir(back.get()) != 0) _exit(125);  // never on: this process's folder is its own
  return a;
}

Answer handle(const Rules& rules, int listener, const seccomp_notif& req, Target& t) {
  const auto& a = req.data.args;
  auto dirfd = [](unsigned long long v) { return static_cast<int>(static_cast<long long>(v)); };
  switch (req.data.nr) {
#ifdef __NR_mkdir
    case __NR_mkdir: return make_dir(rules, t, AT_FDCWD, a[0], static_cast<mode_t>(a[1]));
#endif
    case __NR_mkdirat: return make_dir(rules, t, dirfd(a[0]), a[1], static_cast<mode_t>(a[2]));
#ifdef __NR_mknod
    case __NR_mknod: return make_node(rules, t, AT_FDCWD, a[0], static_cast<mode_t>(a[1]), static_cast<dev_t>(a[2]));
#endif
    case __NR_mknodat:
      return make_node(rules, t, dirfd(a[0]), a[1], static_cast<mode_t>(a[2]), static_cast<dev_t>(a[3]));
#ifdef __NR_symlink
    case __NR_symlink: return make_symlink(rules, t, a[0], AT_FDCWD, a[1]);
#endif
    case __NR_symlinkat: return make_symlink(rules, t, a[0], dirfd(a[1]), a[2]);
#ifdef __NR_link
    case __NR_link: return make_link(rules, t, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
#endif
    case __NR_linkat: return make_link(rules, t, dirfd(a[0]), a[1], dirfd(a[2]), a[3], static_cast<int>(a[4]));
#ifdef __NR_rename
    case __NR_rename: return rename_entry(rules, t, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
#endif
    case __NR_renameat: return rename_entry(rules, t, dirfd(a[0]), a[1], dirfd(a[2]), a[3], 0);
    case __NR_renameat2:
      return rename_entry(rules, t, dirfd(a[0]), a[1], dirfd(a[2]), a[3], static_cast<unsigned>(a[4]));
#ifdef __NR_creat
    case __NR_creat:
      return open_creating(rules, t, AT_FDCWD, a[0], O_CREAT | O_WRONLY | O_TRUNC, static_cast<mode_t>(a[1]));
#endif
#ifdef __NR_open
    case __NR_open:
#endif
    case __NR_openat: {
      const bool at = req.data.nr == __NR_openat;
      const int fd = at ? dirfd(a[0]) : AT_FDCWD;
      const auto path = at ? a[1] : a[0];
      const int flags = static_cast<int>(at ? a[2] : a[1]);
      const auto mode = static_cast<mode_t>(at ? a[3] : a[2]);
      Answer r = open_creating(rules, t, fd, path, flags, mode);
      if (r.fd == -2) {
        std::string text;
        if (int e = read_string(t, path, text); e) return fail(e);
        open_fifo_later(listener, req.id, std::move(t), fd, std::move(text), flags);
      }
      return r;
    }
    case __NR_bind: return bind_socket(rules, t, dirfd(a[0]), a[1], static_cast<socklen_t>(a[2]));
    default: return fail(-ENOSYS);
  }
}

void answer(int listener, unsigned long long id, const Answer& a) {
  if (a.fd >= 0) {
    seccomp_notif_addfd add{};
    add.id = id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<unsigned>(a.fd);
    add.newfd_flags = a.fd_flags;
    int r = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    int err = errno;
    ::close(a.fd);
    if (r >= 0 || err == ENOENT) return;  // given, or the target is gone
    seccomp_notif_resp resp{};
    resp.id = id;
    resp.error = -err;
    resp.val = -1;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    return;
  }
  seccomp_notif_resp resp{};
  resp.id = id;
  if (a.carry_on) {
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    resp.error = a.error ? -a.error : 0;
    resp.val = a.error ? -1 : a.val;
  }
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

}  // namespace

int supervise(const Rules& rules, int listener, pid_t command) {
  seccomp_notif_sizes sizes{};
  if (::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return -1;
  std::unique_ptr<char[]> req_buf(new char[std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif))]);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, command, 0)));
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    if (::poll(p, pidfd ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      auto* req = reinterpret_cast<seccomp_notif*>(req_buf.get());
      std::memset(req, 0, sizes.seccomp_notif);
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        break;
      }
      Target t;
      Answer a;
      if (int r = open_target(static_cast<pid_t>(req->pid), t); r) a = fail(r);
      else if (!still_valid(listener, req->id)) continue;  // gone, and its number maybe taken
      else a = handle(rules, listener, *req, t);
      if (a.fd == -2) continue;  // answered by its own thread
      answer(listener, req->id, a);
      continue;
    }
    if (!pidfd || (p[1].revents & POLLIN) || (p[0].revents & (POLLHUP | POLLERR))) {
      int status = 0;
      if (::waitpid(command, &status, pidfd ? WNOHANG : 0) == command) return status;
      if (!pidfd) break;
    }
  }
  int status = 0;
  ::waitpid(command, &status, 0);
  return status;
}

}  // namespace vexa::guard
