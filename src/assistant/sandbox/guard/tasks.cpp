// The tasks the calls come from. Each one's folder in /proc is opened once and kept: what
// is opened through it later fails once the task is gone, whoever has its number by then,
// so a call whose task's memory still opens through the folder comes from that task. Its
// status is read when first seen, and its mask again only when a umask call may have
// changed it.
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

constexpr std::size_t kKept = 256;  // folders kept open; beyond, all are let go at once

// What the task's status tells: its thread group and its mask for new entries.
bool read_status(int dir, pid_t* tgid, mode_t* umask) {
  char buf[4096];
  if (!read_proc_text(dir, "status", buf, sizeof buf)) return false;
  const char* u = std::strstr(buf, "\nUmask:\t");
  const char* g = std::strstr(buf, "\nTgid:\t");
  if (!u || !g) return false;
  if (umask) *umask = static_cast<mode_t>(std::strtoul(u + 8, nullptr, 8));
  if (tgid) *tgid = static_cast<pid_t>(std::strtol(g + 7, nullptr, 10));
  return true;
}

// A task under another root (a nested sandbox of its own) would name other places.
bool under_our_root(int dir) {
  static const struct stat ours = [] {
    struct stat st{};
    ::stat("/", &st);
    return st;
  }();
  struct stat theirs{};
  return ::fstatat(dir, "root", &theirs, 0) == 0 && theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace

bool read_proc_text(int dir, const char* name, char* buf, std::size_t size) {
  Fd f(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!f) return false;
  const ssize_t n = ::read(f.get(), buf, size - 1);
  if (n <= 0) return false;
  buf[n] = 0;
  return true;
}

int Tasks::open(int listener, unsigned long long id, pid_t tid, Target& out) {
  out.tid = tid;
  std::shared_ptr<Task> task;
  {
    std::lock_guard hold(lock_);
    if (auto it = tasks_.find(tid); it != tasks_.end()) {
      task = it->second;
      // Its umask call is done now that it makes another (or it is gone).
      std::erase_if(pending_, [&](const Pending& p) { return p.task == task; });
    }
  }
  if (!task) {
    auto fresh = std::make_shared<Task>();
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(tid));
    fresh->dir = Fd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fresh->dir) return -ESRCH;
    unsigned long long epoch;
    bool settled;
    {
      std::lock_guard hold(lock_);
      epoch = epoch_;
      settled = pending_.empty();
    }
    if (!read_status(fresh->dir.get(), &fresh->tgid, &fresh->umask) || fresh->tgid <= 0) return -ESRCH;
    // Opened after the call was made: the caller's only if the call still waits.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return -ENOENT;
    if (!under_our_root(fresh->dir.get())) return -EPERM;
    out.proven = true;
    std::lock_guard hold(lock_);
    if (settled && epoch == epoch_) fresh->umask_epoch = epoch;
    if (tasks_.size() >= kKept) tasks_.clear();
    tasks_[tid] = fresh;
    task = std::move(fresh);
  } else if (other_roots_ && !under_our_root(task->dir.get())) {
    return -EPERM;
  }
  out.tgid = task->tgid;
  out.task = std::move(task);
  out.tasks = this;
  return 0;
}

int Tasks::umask_of(const Target& t, mode_t& out) {
  std::vector<Pending> unsettled;
  {
    std::lock_guard hold(lock_);
    if (t.task->umask_epoch == epoch_) {
      out = t.task->umask;
      return 0;
    }
    unsettled = pending_;
  }
  // A umask call is done once its mask shows, or once its task is gone.
  std::vector<unsigned long long> done;
  for (const auto& p : unsettled) {
    mode_t now = 0;
    if (!p.task || !read_status(p.task->dir.get(), nullptr, &now) || now == p.mask) done.push_back(p.serial);
  }
  unsigned long long epoch;
  bool settled;
  {
    std::lock_guard hold(lock_);
    std::erase_if(pending_, [&](const Pending& p) { return std::ranges::find(done, p.serial) != done.end(); });
    epoch = epoch_;
    settled = pending_.empty();
  }
  mode_t now = 0;
  if (!read_status(t.proc(), nullptr, &now)) return -ESRCH;
  std::lock_guard hold(lock_);
  if (settled && epoch == epoch_) {
    t.task->umask = now;
    t.task->umask_epoch = epoch;
  }
  out = now;
  return 0;
}

void Tasks::umask_called(const Target& t, mode_t mask) {
  std::lock_guard hold(lock_);
  pending_.push_back({t.task, static_cast<mode_t>(mask & 0777), ++serial_});
  ++epoch_;
}

int Target::prove() const {
  if (proven) return 0;
  if (::faccessat(proc(), "stat", F_OK, 0) != 0) return -ESRCH;
  proven = true;
  return 0;
}

int Tasks::cwd_of(const Target& t, Located& out) {
  // Where it works now, looked at through the task's own folder (which fails once the task is
  // gone, and so proves it is the task): the folder last opened while that is the same one,
  // else opened anew.
  struct statx now{};
  if (::statx(t.proc(), "cwd", 0, STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &now) != 0)
    return errno == ENOENT ? -ESRCH : -errno;
  t.proven = true;
  struct stat st{};
  st.st_dev = makedev(now.stx_dev_major, now.stx_dev_minor);
  st.st_ino = now.stx_ino;
  st.st_mode = now.stx_mode;
  const struct statx_timestamp* born = (now.stx_mask & STATX_BTIME) ? &now.stx_btime : nullptr;
  std::shared_ptr<const Fd> kept;
  bool in_proc = false;
  {
    std::lock_guard hold(lock_);
    const Task& task = *t.task;
    if (task.cwd && task.cwd_st.st_dev == st.st_dev && task.cwd_st.st_ino == st.st_ino) {
      kept = task.cwd;
      in_proc = task.cwd_in_proc;
    }
  }
  if (!kept) {
    Located fresh;
    fresh.dir = Fd(::openat(t.proc(), "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fresh.dir) return -errno;
    fresh.look_at_dir();
    const struct stat* opened = fresh.dir_stat();
    if (!opened) return -EIO;
    // What was opened is what the rules go by, whatever the folder was a moment before.
    st = *opened;
    born = fresh.dir_born() ? &now.stx_btime : nullptr;
    if (born) now.stx_btime = *fresh.dir_born();
    in_proc = fresh.in_proc;
    kept = std::make_shared<const Fd>(fresh.dir.release());
    std::lock_guard hold(lock_);
    t.task->cwd = kept;
    t.task->cwd_st = st;
    t.task->cwd_in_proc = in_proc;
  }
  out.dir = Fd::borrowed(kept->get());
  out.keep = std::move(kept);
  out.dir_known(st, in_proc, born);
  return 0;
}
}  // namespace vexa::guard
