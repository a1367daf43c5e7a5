// The calls the filter hands over, done here with the names read once from the target.
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <linux/limits.h>
#include <linux/netlink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

constexpr long kFchmodat2 = 452;  // the same number on every table
// Older headers lack them.
constexpr unsigned long kSetFlags = _IOW('!', 4, __u64);  // SECCOMP_IOCTL_NOTIF_SET_FLAGS
constexpr unsigned long kSyncWakeUp = 1;                  // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP

struct Answer {
  long long val = 0;
  int error = 0;  // errno, or 0
  int fd = -1;    // a descriptor to give the target as the call's result
  unsigned fd_flags = 0;
  bool carry_on = false;  // let the kernel do the call (an exec, only seen)
  int fifo = -1;          // with `fd` -2: the FIFO to open on a thread of its own, held
};
Answer fail(int neg_errno) { return Answer{-1, -neg_errno}; }
Answer done(long r) { return r < 0 ? Answer{-1, errno} : Answer{r, 0}; }

// The target's mask for new entries, made this thread's own for the call that makes one.
int take_umask(Call& c) {
  thread_local mode_t applied = static_cast<mode_t>(~0u);
  mode_t mask = 0;
  if (int r = c.tasks.umask_of(c.t, mask); r) return r;
  if (mask != applied) {
    ::umask(mask);
    applied = mask;
  }
  return 0;
}

std::string with_slash(const Located& l) { return l.slash ? l.name + "/" : l.name; }

// Why a call that only makes `at` (and fails when it is there) cannot: what the system
// answers for an entry that is there (nothing would be made: `mkdir -p` goes on), else the
// refusal; 0 when it may be made.
// What a call makes: only a file it opens or a folder may be made for a `git add`.
enum class Making { other, file, folder };

bool named_git(const std::string& name) {
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
         (name[3] | 0x20) == 't';
}

// Says once, on the command's standard error, why a repository (at `at`) was not laid out:
// the system's "Operation not permitted" alone does not tell git's user.
void say_no_repository(const Located& at) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  char where[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(at.dir.get())).c_str(), where, sizeof where - 1);
  where[n > 0 ? n : 0] = '\0';
  std::fprintf(stderr,
               "vexa-guard: %s/%s was not made: only an approved command that is git itself lays out a repository "
               "(not git that a script, a program or a hook starts, nor a command that runs more than git); ask for "
               "`git init` or the clone as a command of its own\n",
               where, at.name.c_str());
}

// 0 when a name that is not there may be made at `at`, else what refuses it.
int rules_for_new(Call& c, const Located& at, Making making) {
  const bool kept = c.kept_name(at) && (making == Making::other || !c.made_for_an_add(at, making == Making::folder));
  const int refused = c.refusal();
  if (c.makes_repository(at)) {
    say_no_repository(at);
    return -EPERM;
  }
  if (c.repository_index(at)) return -EPERM;
  if (kept && named_git(at.name) && !c.git_own()) say_no_repository(at);
  return kept ? refused : 0;
}

int refusal_to_make(Call& c, const Located& at, Making making = Making::other) {
  const int refused = rules_for_new(c, at, making);
  if (!refused) return 0;
  struct stat st{};
  return ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? -EEXIST : refused;
}

// What a caller that looked knows is not there: no entry's inode.
const struct stat kNothingThere{};

// Notes what a call made at `at` for the lineage's bookkeeping of written files.
void note_made(Call& c, const Located& at) {
  struct stat st{};
  if (c.judge.rules.git_exempt && ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    c.wrote(at, st);
}

// Where a new entry named at `path_at` goes, when the rules let it be made there.
int place_to_make(Call& c, int dirfd, unsigned long long path_at, Located& at, Making making = Making::other) {
  std::string path;
  if (int r = read_string(c.t, path_at, path); r) return r;
  if (int r = locate(c.t, dirfd, path, at); r) return r;
  return refusal_to_make(c, at, making);
}

// Whether the open entry `fd` is a rule file of git's, by the name it has.
bool file_is_rule_file(int fd) {
  char where[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return false;
  const std::string_view path(where, static_cast<std::size_t>(n));
  return is_rule_file(path.substr(path.find_last_of('/') + 1));
}

Answer make_dir(Call& c, int dirfd, unsigned long long path_at, mode_t mode) {
  Located at;
  if (int r = place_to_make(c, dirfd, path_at, at, Making::folder); r) return fail(r);
  if (int r = c.judge.ask('c', at); r) return fail(r);
  if (int r = take_umask(c); r) return fail(r);
  Answer a = done(::mkdirat(at.dir.get(), with_slash(at).c_str(), mode));
  // A `.git` git's own makes is a repository's git folder from the start.
  if (!a.error && named_git(at.name)) c.git_folder_made(at.dir.get(), at.name);
  if (!a.error) c.judge.note('c', at);
  return a;
}

Answer make_node(Call& c, int dirfd, unsigned long long path_at, mode_t mode, dev_t dev) {
  Located at;
  if (int r = place_to_make(c, dirfd, path_at, at); r) return fail(r);
  if (int r = c.judge.ask('C', at); r) return fail(r);
  if (int r = take_umask(c); r) return fail(r);
  Answer a = done(::mknodat(at.dir.get(), with_slash(at).c_str(), mode, dev));
  if (!a.error) note_made(c, at);
  if (!a.error) c.judge.note('C', at);
  return a;
}

Answer make_symlink(Call& c, unsigned long long target_at, int dirfd, unsigned long long path_at) {
  std::string target;
  if (int r = read_string(c.t, target_at, target); r) return fail(r);
  Located at;
  if (int r = place_to_make(c, dirfd, path_at, at); r) return fail(r);
  // Nobody puts a link in a repository's git folder, or as a `.git`: git would follow it
  // wherever it leads when it writes there.
  if (named_git(at.name) || c.in_git_folder(at)) return fail(-EPERM);
  if (int r = c.judge.ask('C', at); r) return fail(r);
  Answer a = done(::symlinkat(target.c_str(), at.dir.get(), with_slash(at).c_str()));
  if (!a.error) c.judge.note('C', at);
  return a;
}

Answer make_link(Call& c, int old_dirfd, unsigned long long old_at, int new_dirfd, unsigned long long new_at,
                 int flags) {
  std::string from, to;
  if (int r = read_string(c.t, old_at, from); r && !(r == -EFAULT && old_at == 0 && (flags & AT_EMPTY_PATH)))
    return fail(r);
  if (int r = read_string(c.t, new_at, to); r) return fail(r);
  Located dest;
  if (int r = locate(c.t, new_dirfd, to, dest); r) return fail(r);
  if (flags & ~(AT_EMPTY_PATH | AT_SYMLINK_FOLLOW)) return fail(-EINVAL);
  // A loose object that code git started made, under its name: the guard's copy, checked.
  std::string prefix;
  if (c.judge.rules.git_exempt && !from.empty() && c.kept_name(dest) && c.in_objects(dest, prefix)) {
    Located src;
    if (int r = locate(c.t, old_dirfd, from, src); r) return fail(r);
    if (!c.own_file(src)) return fail(-EPERM);
    return done(place_object(src.dir.get(), src.name, dest.dir.get(), dest.name, prefix, false));
  }
  if (int r = refusal_to_make(c, dest); r) return fail(r);
  // Nor is a second name of anything put there but by git's own.
  if (c.in_git_folder(dest) && !c.git_own()) return fail(-EPERM);
  Fd file;
  if ((flags & AT_EMPTY_PATH) && from.empty()) {
    // The target's descriptor itself: linked through this process's view of it.
    if (old_dirfd == AT_FDCWD) return fail(-ENOENT);
    file = Fd(::openat(c.t.proc(), ("fd/" + std::to_string(old_dirfd)).c_str(), O_PATH | O_CLOEXEC));
    if (!file) return fail(-EBADF);
  } else {
    Located src;
    if (int r = locate(c.t, old_dirfd, from, src); r) return fail(r);
    int budget = 40;
    const bool follow = flags & AT_SYMLINK_FOLLOW;
    if (follow)
      if (int r = follow_final_links(c.t, src, budget); r) return fail(r);
    // In /proc the kernel follows a descriptor's link to the file it holds (how an unnamed
    // file gets a name), never into another process's entry there.
    file = Fd(::openat(src.dir.get(), with_slash(src).c_str(),
                       O_PATH | O_CLOEXEC | (src.in_proc && follow ? 0 : O_NOFOLLOW)));
    if (!file) return fail(-errno);
    if (src.in_proc && on_proc(file.get()) && of_another_process(c.t, file.get())) return fail(-EACCES);
  }
  // A second name for a read-only entry would be a way to write it.
  if (c.judge.rules.holds_read_only() && c.kept_by_place(file.get())) return fail(c.refusal());
  // Nor does a rule file get another name, through which it would change unseen.
  if (c.judge.rules.watches_review() && file_is_rule_file(file.get())) return fail(-EPERM);
  if (int r = c.judge.ask('C', dest); r) return fail(r);
  std::string self = "/proc/self/fd/" + std::to_string(file.get());
  Answer a = done(::linkat(AT_FDCWD, self.c_str(), dest.dir.get(), with_slash(dest).c_str(), AT_SYMLINK_FOLLOW));
  if (!a.error) note_made(c, dest);
  if (!a.error) c.judge.note('C', dest);
  return a;
}

Answer rename_entry(Call& c, int old_dirfd, unsigned long long old_at, int new_dirfd, unsigned long long new_at,
                    unsigned flags) {
  std::string from, to;
  if (int r = read_string(c.t, old_at, from); r) return fail(r);
  if (int r = read_string(c.t, new_at, to); r) return fail(r);
  Located src, dest;
  if (int r = locate(c.t, old_dirfd, from, src); r) return fail(r);
  if (int r = locate(c.t, new_dirfd, to, dest); r) return fail(r);
  // Neither a folder holding a shielded entry nor what takes its place moves.
  if (c.anchored(src) || c.anchored(dest)) return fail(-EPERM);
  struct stat moved{}, over{};
  const bool there = ::fstatat(src.dir.get(), src.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
  const bool dest_there = ::fstatat(dest.dir.get(), dest.name.c_str(), &over, AT_SYMLINK_NOFOLLOW) == 0;
  const bool same = there && dest_there && moved.st_dev == over.st_dev && moved.st_ino == over.st_ino;
  const bool replacing = !same && dest_there;
  // Either name, whichever way: a shielded entry is neither made nor moved away.
  const bool src_kept = c.kept(src, there ? &moved : &kNothingThere);
  const int src_refused = c.refusal();
  const bool dest_kept = c.kept(dest, dest_there ? &over : &kNothingThere);
  const int dest_refused = c.refusal();
  // The copy of the guard's own now under the name.
  auto copied = [&](bool must_be_index) {
    Answer a = done(replace_by_copy(src.dir.get(), src.name, dest.dir.get(), dest.name, must_be_index, c.git_own()));
    struct stat now{};
    if (!a.error && replacing && ::fstatat(dest.dir.get(), dest.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)
      c.judge.replaced(over, now);
    // The name it came by went with the copy, as with a rename.
    if (!a.error && there) c.judge.removed(moved);
    return a;
  };
  // What code git started puts in a git folder for its own `git add`: an index of its own
  // under an index's name, a loose object under its name, both as the guard's checked copy.
  auto for_an_add = [&]() -> std::optional<Answer> {
    if (!c.judge.rules.git_exempt || flags != 0 || !there || !S_ISREG(moved.st_mode) || same) return std::nullopt;
    if (c.index_name(dest)) return copied(true);
    std::string prefix;
    if (c.in_objects(dest, prefix) && (is_object_name(dest.name, 38) || is_object_name(dest.name, 62))) {
      Answer a = done(place_object(src.dir.get(), src.name, dest.dir.get(), dest.name, prefix, true));
      if (!a.error) c.judge.removed(moved);
      return a;
    }
    return std::nullopt;
  };
  if (src_kept) return fail(src_refused);
  if (dest_kept && named_git(dest.name) && !c.git_own()) say_no_repository(dest);
  // No folder becomes a repository, nor leaves the `.git` it was made in.
  const bool lays_out = c.makes_repository(dest);
  if (lays_out) say_no_repository(dest);
  if (lays_out || (there && S_ISDIR(moved.st_mode) && c.takes_out_of_git_folder(src, dest)) ||
      ((flags & RENAME_EXCHANGE) && replacing && S_ISDIR(over.st_mode) && c.takes_out_of_git_folder(dest, src)))
    return fail(-EPERM);
  // A repository's index, whoever puts it there (git's own too): the guard's copy, checked.
  if (!same && c.repository_index(dest)) {
    if (!c.judge.rules.git_exempt || flags != 0) return fail(-EPERM);
    return copied(true);
  }
  if (dest_kept) {
    if (auto a = for_an_add()) return *a;
    // A temporary name of its own there.
    if (replacing || !c.made_for_an_add(dest, false)) return fail(dest_refused);
  }
  // Git's own, taking into its folder a file another process wrote: checked likewise.
  if (there && c.judge.written.contains({moved.st_dev, moved.st_ino}) && c.in_git_folder(dest)) {
    if (auto a = for_an_add()) return *a;
    return fail(-EPERM);
  }
  // Judged by where it lands, and by what it leaves.
  const bool folder = there && S_ISDIR(moved.st_mode);
  const bool exchange = flags & RENAME_EXCHANGE;
  const bool dest_folder = exchange ? dest_there && S_ISDIR(over.st_mode) : folder;
  if (int r = c.judge.ask(folder ? 'f' : 'F', src); r) return fail(r);
  if (int r = c.judge.ask(folder ? 'm' : 'M', dest); r) return fail(r);
  if (exchange)
    if (int r = c.judge.ask(dest_folder ? 'm' : 'M', src); r) return fail(r);
  c.judge.before_change(src);
  c.judge.before_change(dest);
  Answer a = done(::syscall(__NR_renameat2, src.dir.get(), with_slash(src).c_str(), dest.dir.get(),
                            with_slash(dest).c_str(), flags));
  if (!a.error) {
    c.judge.note(folder ? 'f' : 'F', src);
    c.judge.note(folder ? 'm' : 'M', dest);
    if (exchange) c.judge.note(dest_folder ? 'm' : 'M', src);
  }
  if (!a.error && there) {
    if (S_ISDIR(moved.st_mode)) c.judge.folders_moved();
    if (S_ISDIR(moved.st_mode) && named_git(dest.name)) c.git_folder_made(dest.dir.get(), dest.name);
    if (replacing && !(flags & RENAME_EXCHANGE)) c.judge.replaced(over, moved);
    c.wrote(dest, moved);
  }
  return a;
}

Answer remove_entry(Call& c, int dirfd, unsigned long long path_at, int flags) {
  std::string path;
  if (int r = read_string(c.t, path_at, path); r) return fail(r);
  if (flags & ~AT_REMOVEDIR) return fail(-EINVAL);
  Located at;
  if (int r = locate(c.t, dirfd, path, at); r) return fail(r);
  if ((flags & AT_REMOVEDIR) && c.anchored(at)) return fail(-EPERM);
  struct stat gone{};
  const bool known = ::fstatat(at.dir.get(), at.name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) == 0;
  if (c.kept(at, known ? &gone : &kNothingThere)) return fail(c.refusal());
  const char kind = (flags & AT_REMOVEDIR) ? 'r' : 'R';
  if (int r = c.judge.ask(kind, at); r) return fail(r);
  c.judge.before_change(at);
  Answer a = done(::unlinkat(at.dir.get(), with_slash(at).c_str(), flags));
  if (!a.error && known) c.judge.removed(gone);
  if (!a.error) c.judge.note(kind, at);
  return a;
}

// open with O_CREAT or for writing (as the filter hands them over). The file judged is the
// file answered: the path is followed here as the kernel follows it for these flags, what is
// there held by a descriptor that follows nothing further (but the links /proc has, which
// the kernel follows into what a task holds), judged, and opened again through that
// descriptor; a name that is not there is made in the folder judged, following nothing.
Answer open_file(Call& c, int dirfd, unsigned long long path_at, int flags, mode_t mode) {
  std::string path;
  if (int r = read_string(c.t, path_at, path); r) return fail(r);
  const unsigned fd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
  // O_PATH keeps none of the flags that make or write, as the kernel drops them.
  if (flags & O_PATH) flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW;
  const bool creating = flags & O_CREAT;
  // O_EXCL says something only with O_CREAT (without, the last name is followed as ever).
  const bool exclusive = creating && (flags & O_EXCL);
  const bool follow = !(flags & O_NOFOLLOW) && !exclusive;
  const bool writing = (flags & (O_WRONLY | O_RDWR | O_TRUNC)) || creating;
  // What is there is judged before the open, which may truncate it.
  const bool judged = writing && c.judge.rules.holds_read_only();
  flags |= O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; ++attempt) {
    Located at;
    if (int r = locate(c.t, dirfd, path, at); r) return fail(r);
    // A name the rules let be made there is made at once: a new file takes one lookup, as
    // when the kernel makes it. A name that is there (whatever it is) goes the long way.
    if (creating && !exclusive && attempt == 0 && !at.slash && !at.in_proc && at.name != "." && at.name != ".." &&
        rules_for_new(c, at, Making::file) == 0) {
      if (int r = c.judge.ask('C', at); r) return fail(r);
      if (int r = take_umask(c); r) return fail(r);
      const int fd = ::openat(at.dir.get(), at.name.c_str(), flags | O_EXCL | O_NOFOLLOW, mode);
      if (fd >= 0) {
        note_made(c, at);
        c.judge.note('C', at);
        return Answer{0, 0, fd, fd_flags};
      }
      if (errno != EEXIST) return fail(-errno);
    }
    int budget = 40;
    // A last name with a slash after it is followed whatever the flags say.
    if (follow || at.slash)
      if (int r = follow_final_links(c.t, at, budget); r) return fail(r);
    c.through_link = budget != 40;
    const std::string name = with_slash(at);
    // What the walk looked at, else looked at now.
    struct stat st = at.entry;
    const bool there = at.looked ? at.there : ::fstatat(at.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (creating && (exclusive || !there)) {
      // Made in the folder judged, never through a link: whatever came there since fails
      // the call, or (without O_EXCL) is opened as what is there.
      if (int r = refusal_to_make(c, at, Making::file); r) return fail(r);
      if (int r = c.judge.ask('C', at); r) return fail(r);
      if (int r = take_umask(c); r) return fail(r);
      const int fd = ::openat(at.dir.get(), name.c_str(), flags | O_EXCL | O_NOFOLLOW, mode);
      if (fd < 0 && errno == EEXIST && !exclusive) continue;
      if (fd < 0) return fail(-errno);
      struct stat file{};
      if (c.judge.rules.git_exempt && !at.in_proc && ::fstat(fd, &file) == 0) c.wrote(at, file);
      c.judge.note('C', at);
      return Answer{0, 0, fd, fd_flags};
    }
    Fd probe(::openat(at.dir.get(), name.c_str(), O_PATH | O_CLOEXEC | (at.in_proc && follow ? 0 : O_NOFOLLOW)));
    if (!probe && errno == ENOENT && creating) continue;  // gone since it was looked at: made anew
    if (!probe) return fail(-errno);
    struct stat held{};
    if (::fstat(probe.get(), &held) != 0) return fail(-errno);
    if (S_ISLNK(held.st_mode)) {
      if (follow) continue;  // a link came in its place since it was looked at: followed
      if (!(flags & O_PATH)) return fail(-ELOOP);
    }
    // What a descriptor's link in /proc led to: never another process's entry there.
    if (at.in_proc && on_proc(probe.get()) && of_another_process(c.t, probe.get())) return fail(-EACCES);
    // Nothing is made: a FIFO may wait for its other end, so it waits on a thread of its own.
    if (S_ISFIFO(held.st_mode) && !(flags & O_NONBLOCK)) {
      Answer later{0, 0, -2};
      later.fifo = probe.release();
      return later;
    }
    if (judged && (c.kept_open(at, probe.get()) || c.kept_in_repository(at, probe.get()))) return fail(c.refusal());
    // An unnamed file made in the folder gets the caller's mode and mask.
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (unnamed)
      if (int r = take_umask(c); r) return fail(r);
    // What is there, changed: judged where it is (an unnamed file gets its name by a link).
    const bool changes = !unnamed && (flags & (O_WRONLY | O_RDWR | O_TRUNC));
    const char kind = S_ISDIR(held.st_mode) ? 'w' : 'W';
    if (changes) {
      if (int r = c.judge.ask_open(kind, probe.get()); r) return fail(r);
      c.judge.before_change_open(probe.get());
    }
    const int fd = reopen(probe.get(), flags & ~O_CREAT, unnamed ? mode : 0);
    if (fd < 0) return fail(-errno);
    if (c.judge.rules.git_exempt && !at.in_proc) c.wrote(at, held);
    if (changes) c.judge.note_open(kind, probe.get());
    return Answer{0, 0, fd, fd_flags};
  }
  return fail(-ELOOP);
}

// A FIFO that is there (held by `fifo`, which it closes), opened as the target asked; the
// open may wait for a reader.
void open_fifo_later(int listener, unsigned long long id, int fifo, int flags) {
  std::thread([=]() {
    Fd held(fifo);
    seccomp_notif_resp resp{};
    resp.id = id;
    const int fd = reopen(held.get(), (flags & ~(O_CREAT | O_EXCL)) | O_NOCTTY);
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
    resp.error = -errno;
    resp.val = -1;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }).detach();
}

// The entry a path-taking call changes as it is (truncate, chmod), followed unless
// `nofollow`: held in `object` (a descriptor that follows nothing further but the links of
// /proc), looked at in `st` and judged as what it is.
int locate_existing(Call& c, int dirfd, unsigned long long path_at, bool nofollow, Located& at, Fd& object,
                    struct stat& st) {
  std::string path;
  if (int r = read_string(c.t, path_at, path); r) return r;
  for (int attempt = 0; attempt < 8; ++attempt) {
    at = Located();
    if (int r = locate(c.t, dirfd, path, at); r) return r;
    int budget = 40;
    if (!nofollow || at.slash)
      if (int r = follow_final_links(c.t, at, budget); r) return r;
    c.through_link = budget != 40;
    object = Fd(::openat(at.dir.get(), with_slash(at).c_str(),
                         O_PATH | O_CLOEXEC | (at.in_proc && !nofollow ? 0 : O_NOFOLLOW)));
    if (!object) return -errno;
    if (::fstat(object.get(), &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode) && !nofollow) continue;  // a link came in its place: followed
    // In /proc, what a descriptor's link leads to is judged where it lies (never another
    // process's entry there).
    if (at.in_proc && on_proc(object.get()) && of_another_process(c.t, object.get())) return -EACCES;
    if (at.in_proc) return c.kept_by_place(object.get()) ? c.refusal() : 0;
    return c.kept(at, &st) ? c.refusal() : 0;
  }
  return -ELOOP;
}

Answer truncate_entry(Call& c, unsigned long long path_at, long long length) {
  Located at;
  Fd object;
  struct stat st{};
  if (int r = locate_existing(c, AT_FDCWD, path_at, false, at, object, st); r) return fail(r);
  if (S_ISDIR(st.st_mode)) return fail(-EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(-EINVAL);
  Fd f(reopen(object.get(), O_WRONLY | O_NONBLOCK | O_NOCTTY));
  if (!f) return fail(-errno);
  if (c.kept_open(at, f.get()) || c.kept_in_repository(at, f.get())) return fail(c.refusal());
  if (int r = c.judge.ask_open('W', f.get()); r) return fail(r);
  c.judge.before_change_open(f.get());
  c.wrote(at, st);
  Answer a = done(::ftruncate(f.get(), static_cast<off_t>(length)));
  if (!a.error) c.judge.note_open('W', f.get());
  return a;
}

// The mode of the entry open at `file` changed, as review is to learn of it: whether a file
// runs is a change of it.
Answer changed_mode(Call& c, int file, mode_t mode) {
  struct stat st{};
  const char kind = ::fstat(file, &st) == 0 && S_ISDIR(st.st_mode) ? 'w' : 'W';
  if (int r = c.judge.ask_open(kind, file); r) return fail(r);
  Answer a = done(::chmod(("/proc/self/fd/" + std::to_string(file)).c_str(), mode));
  if (!a.error) c.judge.note_open(kind, file);
  return a;
}

Answer change_mode(Call& c, int dirfd, unsigned long long path_at, mode_t mode, int flags) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return fail(-EINVAL);
  std::string path;
  if ((flags & AT_EMPTY_PATH) && read_string(c.t, path_at, path) == 0 && path.empty()) {
    Fd file(::openat(c.t.proc(), ("fd/" + std::to_string(dirfd)).c_str(), O_PATH | O_CLOEXEC));
    if (!file) return fail(-EBADF);
    if (c.kept_by_place(file.get())) return fail(c.refusal());
    return changed_mode(c, file.get(), mode);
  }
  Located at;
  Fd file;
  struct stat st{};
  if (int r = locate_existing(c, dirfd, path_at, flags & AT_SYMLINK_NOFOLLOW, at, file, st); r) return fail(r);
  if (S_ISLNK(st.st_mode)) return fail(-EOPNOTSUPP);
  return changed_mode(c, file.get(), mode);
}

// The target's process, opened by its number: still the target's when the target is
// there once it is open (a number is given out again only once its process is gone).
Fd process_of(const Target& t) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, t.tgid, 0)));
  if (pidfd && ::faccessat(t.proc(), "stat", F_OK, 0) != 0) return Fd();
  return pidfd;
}

// The caller's open file `fd`, held here (a descriptor swapped meanwhile changes nothing),
// when it is not kept.
int open_file_of(Call& c, int fd, Fd& out) {
  Fd pidfd = process_of(c.t);
  if (!pidfd) return -ESRCH;
  out = Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
  if (!out) return errno == ESRCH ? -ESRCH : -EBADF;
  return c.kept_by_place(out.get()) ? c.refusal() : 0;
}

Answer change_mode_of(Call& c, int fd, mode_t mode) {
  Fd file;
  if (int r = open_file_of(c, fd, file); r) return fail(r);
  return changed_mode(c, file.get(), mode);
}

// chown, lchown and fchownat: the entry as the path leads to it, changed here through a
// descriptor of it.
Answer change_owner(Call& c, int dirfd, unsigned long long path_at, uid_t uid, gid_t gid, int flags) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return fail(-EINVAL);
  std::string path;
  if ((flags & AT_EMPTY_PATH) && read_string(c.t, path_at, path) == 0 && path.empty()) {
    Fd file;
    if (int r = open_file_of(c, dirfd, file); r) return fail(r);
    return done(::fchownat(file.get(), "", uid, gid, AT_EMPTY_PATH));
  }
  Located at;
  Fd file;
  struct stat st{};
  if (int r = locate_existing(c, dirfd, path_at, flags & AT_SYMLINK_NOFOLLOW, at, file, st); r) return fail(r);
  return done(::fchownat(file.get(), "", uid, gid, AT_EMPTY_PATH));
}

Answer change_owner_of(Call& c, int fd, uid_t uid, gid_t gid) {
  Fd file;
  if (int r = open_file_of(c, fd, file); r) return fail(r);
  return done(::fchown(file.get(), uid, gid));
}

// The name and value of an extended attribute, read once.
int read_attribute(Call& c, unsigned long long name_at, unsigned long long value_at, std::size_t size, bool remove,
                   std::string& name, std::string& value) {
  if (int r = read_string(c.t, name_at, name); r) return r;
  if (name.empty() || name.size() > XATTR_NAME_MAX) return -ERANGE;
  if (remove) return 0;
  if (size > XATTR_SIZE_MAX) return -E2BIG;
  value.assign(size, '\0');
  return size > 0 ? read_bytes(c.t, value_at, value.data(), size) : 0;
}

// setxattr, lsetxattr, removexattr and lremovexattr (`remove`): the entry's extended
// attributes (its access lists among them) changed here, through the path of a descriptor
// of it.
Answer change_attribute(Call& c, unsigned long long path_at, bool nofollow, unsigned long long name_at,
                        unsigned long long value_at, std::size_t size, int flags, bool remove) {
  std::string name, value;
  if (int r = read_attribute(c, name_at, value_at, size, remove, name, value); r) return fail(r);
  Located at;
  Fd file;
  struct stat st{};
  if (int r = locate_existing(c, AT_FDCWD, path_at, nofollow, at, file, st); r) return fail(r);
  // A link keeps no attributes of the user's.
  if (S_ISLNK(st.st_mode)) return fail(-EPERM);
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  return done(remove ? ::removexattr(self.c_str(), name.c_str())
                     : ::setxattr(self.c_str(), name.c_str(), value.data(), value.size(), flags));
}

Answer change_attribute_of(Call& c, int fd, unsigned long long name_at, unsigned long long value_at, std::size_t size,
                           int flags, bool remove) {
  std::string name, value;
  if (int r = read_attribute(c, name_at, value_at, size, remove, name, value); r) return fail(r);
  Fd file;
  if (int r = open_file_of(c, fd, file); r) return fail(r);
  return done(remove ? ::fremovexattr(file.get(), name.c_str())
                     : ::fsetxattr(file.get(), name.c_str(), value.data(), value.size(), flags));
}

// A socket that names no file, bound here as the kernel would for the caller.
Answer bind_other(Call& c, int sock, sockaddr* addr, socklen_t len) {
  if (addr->sa_family == AF_NETLINK && len >= sizeof(sockaddr_nl)) {
    // Port 0 asks for one: the caller's number, as the kernel gives first, else any.
    auto* nl = reinterpret_cast<sockaddr_nl*>(addr);
    if (nl->nl_pid == 0) {
      nl->nl_pid = static_cast<__u32>(c.t.tgid);
      if (::bind(sock, addr, len) == 0) return Answer{0, 0};
      if (errno != EADDRINUSE) return fail(-errno);
      nl->nl_pid = 0;
    }
  }
  return done(::bind(sock, addr, len));
}

// bind, done here on the caller's socket itself with the address read once: neither a
// socket put under the same number nor an address changed afterwards reaches the kernel.
Answer bind_socket(Call& c, int sockfd, unsigned long long addr_at, socklen_t len) {
  Fd pidfd = process_of(c.t);
  if (!pidfd) return fail(-ESRCH);
  Fd sock(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), sockfd, 0)));
  if (!sock) return fail(errno == ESRCH ? -ESRCH : -EBADF);
  int domain = 0;
  socklen_t dlen = sizeof domain;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0) return fail(-ENOTSOCK);
  sockaddr_storage storage{};
  if (len > sizeof storage) return fail(-EINVAL);
  if (len > 0)
    if (int r = read_bytes(c.t, addr_at, &storage, len); r) return fail(r);
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  // Only a Unix socket's address can name a file, and the socket's family cannot change.
  if (domain != AF_UNIX) return bind_other(c, sock.get(), addr, len);
  if (len < sizeof(sa_family_t) || len > sizeof(sockaddr_un)) return fail(-EINVAL);
  auto* un = reinterpret_cast<sockaddr_un*>(&storage);
  const std::size_t path_room = len - offsetof(sockaddr_un, sun_path);
  // Unnamed or abstract: no file.
  if (path_room == 0 || un->sun_path[0] == '\0') return done(::bind(sock.get(), addr, len));
  std::string path(un->sun_path, strnlen(un->sun_path, path_room));
  Located at;
  if (int r = locate(c.t, AT_FDCWD, path, at); r) return fail(r);
  if (int r = refusal_to_make(c, at); r) return fail(r == -EEXIST ? -EADDRINUSE : r);
  sockaddr_un here{};
  here.sun_family = AF_UNIX;
  std::string name = with_slash(at);
  if (name.size() >= sizeof here.sun_path) return fail(-ENAMETOOLONG);
  std::memcpy(here.sun_path, name.data(), name.size());
  if (int r = take_umask(c); r) return fail(r);
  // bind names the file from the working folder: this thread's, for the moment.
  Fd back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!back || ::fchdir(at.dir.get()) != 0) return fail(-EIO);
  Answer a = done(::bind(sock.get(), reinterpret_cast<sockaddr*>(&here),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)));
  if (::fchdir(back.get()) != 0) _exit(125);  // never on: this thread's folder is its own
  return a;
}

// A call seen before the kernel does it, whoever makes it: what it may change is read
// again from then on.
Answer seen(Tasks& tasks, const seccomp_notif& req, const Target& t) {
  if (req.data.nr == __NR_umask) tasks.umask_called(t, static_cast<mode_t>(req.data.args[0]));
  else tasks.roots_may_differ();
  return Answer{0, 0, -1, 0, true};
}

Answer handle(Call& c, int listener, const seccomp_notif& req, Target& t) {
  const auto& a = req.data.args;
  auto dirfd = [](unsigned long long v) { return static_cast<int>(static_cast<long long>(v)); };
  auto mode = [](unsigned long long v) { return static_cast<mode_t>(v); };
  auto uid = [](unsigned long long v) { return static_cast<uid_t>(v); };
  auto gid = [](unsigned long long v) { return static_cast<gid_t>(v); };
  switch (req.data.nr) {
#ifdef __NR_mkdir
    case __NR_mkdir: return make_dir(c, AT_FDCWD, a[0], mode(a[1]));
#endif
    case __NR_mkdirat: return make_dir(c, dirfd(a[0]), a[1], mode(a[2]));
#ifdef __NR_mknod
    case __NR_mknod: return make_node(c, AT_FDCWD, a[0], mode(a[1]), static_cast<dev_t>(a[2]));
#endif
    case __NR_mknodat: return make_node(c, dirfd(a[0]), a[1], mode(a[2]), static_cast<dev_t>(a[3]));
#ifdef __NR_symlink
    case __NR_symlink: return make_symlink(c, a[0], AT_FDCWD, a[1]);
#endif
    case __NR_symlinkat: return make_symlink(c, a[0], dirfd(a[1]), a[2]);
#ifdef __NR_link
    case __NR_link: return make_link(c, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
#endif
    case __NR_linkat: return make_link(c, dirfd(a[0]), a[1], dirfd(a[2]), a[3], static_cast<int>(a[4]));
#ifdef __NR_rename
    case __NR_rename: return rename_entry(c, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
#endif
    case __NR_renameat: return rename_entry(c, dirfd(a[0]), a[1], dirfd(a[2]), a[3], 0);
    case __NR_renameat2: return rename_entry(c, dirfd(a[0]), a[1], dirfd(a[2]), a[3], static_cast<unsigned>(a[4]));
#ifdef __NR_unlink
    case __NR_unlink: return remove_entry(c, AT_FDCWD, a[0], 0);
#endif
#ifdef __NR_rmdir
    case __NR_rmdir: return remove_entry(c, AT_FDCWD, a[0], AT_REMOVEDIR);
#endif
    case __NR_unlinkat: return remove_entry(c, dirfd(a[0]), a[1], static_cast<int>(a[2]));
#ifdef __NR_creat
    case __NR_creat: return open_file(c, AT_FDCWD, a[0], O_CREAT | O_WRONLY | O_TRUNC, mode(a[1]));
#endif
#ifdef __NR_open
    case __NR_open:
#endif
    case __NR_openat: {
      const bool at = req.data.nr == __NR_openat;
      const int fd = at ? dirfd(a[0]) : AT_FDCWD;
      const auto path = at ? a[1] : a[0];
      const int flags = static_cast<int>(at ? a[2] : a[1]);
      Answer r = open_file(c, fd, path, flags, mode(at ? a[3] : a[2]));
      if (r.fd == -2) open_fifo_later(listener, req.id, r.fifo, flags);
      return r;
    }
    case __NR_truncate: return truncate_entry(c, a[0], static_cast<long long>(a[1]));
#ifdef __NR_chmod
    case __NR_chmod: return change_mode(c, AT_FDCWD, a[0], mode(a[1]), 0);
#endif
    case __NR_fchmodat: return change_mode(c, dirfd(a[0]), a[1], mode(a[2]), 0);
    case kFchmodat2: return change_mode(c, dirfd(a[0]), a[1], mode(a[2]), static_cast<int>(a[3]));
    case __NR_fchmod: return change_mode_of(c, dirfd(a[0]), mode(a[1]));
#ifdef __NR_chown
    case __NR_chown: return change_owner(c, AT_FDCWD, a[0], uid(a[1]), gid(a[2]), 0);
#endif
#ifdef __NR_lchown
    case __NR_lchown: return change_owner(c, AT_FDCWD, a[0], uid(a[1]), gid(a[2]), AT_SYMLINK_NOFOLLOW);
#endif
    case __NR_fchownat: return change_owner(c, dirfd(a[0]), a[1], uid(a[2]), gid(a[3]), static_cast<int>(a[4]));
    case __NR_fchown: return change_owner_of(c, dirfd(a[0]), uid(a[1]), gid(a[2]));
    case __NR_setxattr:
    case __NR_lsetxattr:
      return change_attribute(c, a[0], req.data.nr == __NR_lsetxattr, a[1], a[2], a[3], static_cast<int>(a[4]), false);
    case __NR_removexattr:
    case __NR_lremovexattr: return change_attribute(c, a[0], req.data.nr == __NR_lremovexattr, a[1], 0, 0, 0, true);
    case __NR_fsetxattr: return change_attribute_of(c, dirfd(a[0]), a[1], a[2], a[3], static_cast<int>(a[4]), false);
    case __NR_fremovexattr: return change_attribute_of(c, dirfd(a[0]), a[1], 0, 0, 0, true);
    case __NR_execve:
    case __NR_execveat:
      // Seen before it happens; the program it leads to is looked at on the next call.
      c.judge.lineage.exec_seen(t);
      return Answer{0, 0, -1, 0, true};
    case __NR_bind: return bind_socket(c, dirfd(a[0]), a[1], static_cast<socklen_t>(a[2]));
    case __NR_process_vm_readv:
    case __NR_process_vm_writev: {
      // The caller's own process only: its number is the caller's while the caller waits here.
      const auto pid = static_cast<pid_t>(a[0]);
      return pid == t.tgid || pid == t.tid ? Answer{0, 0, -1, 0, true} : fail(-EPERM);
    }
    default: return only_seen(static_cast<long>(req.data.nr)) ? seen(c.tasks, req, t) : fail(-ENOSYS);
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

// The threads serving calls take turns at receiving them, so that a call wakes one thread
// only: the one receiving hands the turn on when it sees more calls waiting than its own.
struct Turns {
  std::mutex lock;
  std::condition_variable free;
  bool taken = false;
};

// One thread serving calls, with a working folder and a mask of its own, until no task is
// left under the filter.
void serve(int listener, Judge& judge, Tasks& tasks, Turns* turns, std::size_t request_size) {
  if (::unshare(CLONE_FS) != 0) _exit(125);  // never on: a thread may always leave a shared one
  std::unique_ptr<char[]> buf(new char[request_size]);
  auto* req = reinterpret_cast<seccomp_notif*>(buf.get());
  for (;;) {
    if (turns) {
      std::unique_lock hold(turns->lock);
      turns->free.wait(hold, [&] { return !turns->taken; });
      turns->taken = true;
    }
    std::memset(req, 0, request_size);
    const int received = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req);
    const int error = errno;
    short waiting = 0;
    auto look = [&] {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) waiting = p.revents;
    };
    if (turns) {
      {
        std::lock_guard hold(turns->lock);
        turns->taken = false;
      }
      // Calls of one task come one at a time: others wait only when the tasks change.
      thread_local pid_t last = 0;
      if (received != 0 || static_cast<pid_t>(req->pid) != last) look();
      if (received == 0) last = static_cast<pid_t>(req->pid);
      if (waiting & POLLIN) turns->free.notify_one();
    }
    if (received != 0) {
      if (error == EINTR) continue;
      // The call's task went (and others may wait), or no task is left at all.
      if (error == ENOENT && !turns) look();
      if (error != ENOENT || (waiting & (POLLHUP | POLLERR))) {
        if (turns) turns->free.notify_all();
        return;
      }
      continue;
    }
    Target t;
    Answer a;
    if (int r = tasks.open(listener, req->id, static_cast<pid_t>(req->pid), t); r == -ENOENT) {
      continue;  // gone, and its number maybe taken
    } else if (r && only_seen(req->data.nr)) {
      a = seen(tasks, *req, t);  // done as ever, though whose it is cannot be told
    } else if (r) {
      a = fail(r);
    } else {
      std::unique_lock<std::mutex> one_at_a_time;
      if (judge.rules.git_exempt) one_at_a_time = std::unique_lock(judge.serial);
      Call call(judge, tasks, t);
      a = handle(call, listener, *req, t);
    }
    if (a.fd == -2) continue;  // answered by its own thread
    answer(listener, req->id, a);
  }
}

// As many threads as calls may come from tasks running at once, within reason.
unsigned serving_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<unsigned>(std::clamp(n, 1, 4));
}

}  // namespace

int supervise(const Rules& rules, int listener, pid_t command) {
  // As long as the process: the threads serving calls go on until it ends.
  auto* judge = new Judge(rules, command);
  auto* tasks = new Tasks;
  seccomp_notif_sizes sizes{};
  if (::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return -1;
  // The caller and the thread that serves it wake each other on the same processor, where
  // the kernel can (6.6 and later); elsewhere as ever.
  (void)::ioctl(listener, kSetFlags, kSyncWakeUp);
  const std::size_t request_size = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  const unsigned threads = serving_threads();
  Turns* turns = threads > 1 ? new Turns : nullptr;
  unsigned started = 0;
  try {
    for (; started < threads; ++started)
      std::thread(serve, listener, std::ref(*judge), std::ref(*tasks), turns, request_size).detach();
  } catch (const std::system_error& e) {
    errno = e.code().value();
    if (started == 0) return -1;  // nothing would serve the calls
  }
  int status = 0;
  while (::waitpid(command, &status, 0) < 0)
    if (errno != EINTR) break;
  judge->command_ended();
  return status;
}

}  // namespace vexa::guard
