#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "assistant/sandbox/guard/guard.hpp"

#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452  // the same number on every table
#endif

#if defined(__x86_64__)
#define VEXA_GUARD_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define VEXA_GUARD_ARCH AUDIT_ARCH_AARCH64
#else
#error "vexa-guard knows the system call table of x86_64 and aarch64 only"
#endif

namespace vexa::guard {
namespace {

constexpr unsigned long kWaitKillableRecv = 1UL << 5;  // SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV

constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArch = offsetof(seccomp_data, arch);
// The low half of an argument: the open flags are an int.
constexpr unsigned arg_low(int i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return offsetof(seccomp_data, args) + 8 * i;
#else
  return offsetof(seccomp_data, args) + 8 * i + 4;
#endif
}

using Program = std::vector<sock_filter>;

void add(Program& p, sock_filter f) { p.push_back(f); }
sock_filter stmt(unsigned short code, unsigned k) { return BPF_STMT(code, k); }
sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
  return BPF_JUMP(code, k, jt, jf);
}

// The calls that make a name, whatever their arguments.
const long kMakers[] = {
#ifdef __NR_mkdir
    __NR_mkdir,
#endif
#ifdef __NR_mknod
    __NR_mknod,
#endif
#ifdef __NR_symlink
    __NR_symlink,
#endif
#ifdef __NR_link
    __NR_link,
#endif
#ifdef __NR_rename
    __NR_rename,
#endif
#ifdef __NR_creat
    __NR_creat,
#endif
    __NR_mkdirat, __NR_mknodat, __NR_symlinkat, __NR_linkat, __NR_renameat, __NR_renameat2, __NR_bind,
};

// What removes an entry: the guard keeps a folder that holds a shielded entry, the held
// names (a link a repository's settings reach their target through among them) and the
// read-only entries.
const long kRemovers[] = {
#ifdef __NR_unlink
    __NR_unlink,
#endif
#ifdef __NR_rmdir
    __NR_rmdir,
#endif
    __NR_unlinkat,
};
// What changes an entry that is there, by its path or a descriptor, when something is held
// read-only (no mount keeps the read-only entries): its content and size, its mode, its
// owner, its extended attributes (an access list is a mode). The times and the flags chattr
// sets run nothing and pass.
const long kChangers[] = {
    __NR_truncate, __NR_fchmod,    __NR_fchmodat,  __NR_fchmodat2,   __NR_fchownat,     __NR_fchown,
    __NR_setxattr, __NR_lsetxattr, __NR_fsetxattr, __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr,
#ifdef __NR_chmod
    __NR_chmod,
#endif
#ifdef __NR_chown
    __NR_chown,
#endif
#ifdef __NR_lchown
    __NR_lchown,
#endif
};
// Their forms that keep the arguments in memory, which a filter cannot see: answered as on a
// kernel without them (callers fall back to the forms above).
constexpr long kSetxattrat = 463, kRemovexattrat = 466;  // the same number on every table
// With the git exemption: the execs that tell the lineage.
const long kGitWatched[] = {__NR_execve, __NR_execveat};
// What reaches into another process, refused whatever the target: something outside the
// filter (the sandbox's first process) would do what the guard refuses, and with the git
// exemption code git starts would act through git's own processes. Tracing is refused
// whole (a tracee acts for its tracer), as is taking a descriptor; the memory calls come to
// the guard, which lets a process's call on itself through.
const long kIntoOthers[] = {__NR_ptrace, __NR_pidfd_getfd};
const long kIntoMemory[] = {__NR_process_vm_readv, __NR_process_vm_writev};

// Seen only, before they are done: what a task's mask and root are is read again once
// they may have changed. Not setns: joining a namespace is refused below, and the first
// answer for a number is the one the filter gives.
const long kSeen[] = {__NR_umask, __NR_chroot, __NR_pivot_root};

}  // namespace

bool only_seen(long nr) {
  for (long seen : kSeen)
    if (nr == seen) return true;
  return false;
}

bool into_memory(long nr) {
  for (long call : kIntoMemory)
    if (nr == call) return true;
  return false;
}

int install_filter(bool git_exempt, bool read_only) {
  read_only = read_only || git_exempt;
  constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
  constexpr unsigned kNotify = SECCOMP_RET_USER_NOTIF;
  constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
  constexpr unsigned kNoPerm = SECCOMP_RET_ERRNO | EPERM;
  Program p;
  // Another system call table (32-bit calls on x86_64, x32) would go around the numbers below.
  add(p, stmt(BPF_LD | BPF_W | BPF_ABS, kArch));
  add(p, jump(BPF_JMP | BPF_JEQ | BPF_K, VEXA_GUARD_ARCH, 1, 0));
  add(p, stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  add(p, stmt(BPF_LD | BPF_W | BPF_ABS, kNr));
#if defined(__x86_64__)
  add(p, jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  add(p, stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
  auto answer = [&](long nr, unsigned ret) {
    add(p, jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    add(p, stmt(BPF_RET | BPF_K, ret));
  };
  for (long nr : kMakers) answer(nr, kNotify);
  for (long nr : kSeen) answer(nr, kNotify);
  // A call answered `ret` only when one of `bits` is set in its argument `arg`.
  auto by_flags_answer = [&](long nr, int arg, unsigned bits, unsigned ret) {
    add(p, jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4));
    add(p, stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(arg)));
    add(p, jump(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    add(p, stmt(BPF_RET | BPF_K, ret));
    add(p, stmt(BPF_RET | BPF_K, kAllow));
  };
  auto by_flags = [&](long nr, int arg, unsigned bits) { by_flags_answer(nr, arg, bits, kNotify); };
  for (long nr : kRemovers) answer(nr, kNotify);
  if (read_only) {
    for (long nr : kChangers) answer(nr, kNotify);
    for (long nr : {kSetxattrat, kRemovexattrat}) answer(nr, kNoSys);
  }
  if (git_exempt)
    for (long nr : kGitWatched) answer(nr, kNotify);
  for (long nr : kIntoOthers) answer(nr, kNoPerm);
  for (long nr : kIntoMemory) answer(nr, kNotify);
  // No namespace of the command's own: in a user namespace it could mount (an overlay over
  // a guarded folder makes names the kernel itself writes, on a device the guard does not
  // know), and the guard's walk up from a folder would end elsewhere. Nor does it join one.
  by_flags_answer(__NR_unshare, 0, CLONE_NEWUSER | CLONE_NEWNS, kNoPerm);
  by_flags_answer(__NR_clone, 0, CLONE_NEWUSER | CLONE_NEWNS, kNoPerm);
  answer(__NR_setns, kNoPerm);
  // clone3 keeps its flags in memory: callers fall back to clone.
  answer(__NR_clone3, kNoSys);
  // open and openat make a name only with O_CREAT, which their flags show; they write with
  // the other flags (a read-only entry, another process's memory or descriptors in /proc).
  constexpr unsigned opening = O_CREAT | O_WRONLY | O_RDWR | O_TRUNC;
#ifdef __NR_open
  by_flags(__NR_open, 1, opening);
#endif
  by_flags(__NR_openat, 2, opening);
  // openat2 keeps its flags in memory, and io_uring does its work out of any filter's sight:
  // both answer as on a kernel without them, and callers fall back to what is filtered.
  for (long nr : {static_cast<long>(__NR_openat2), static_cast<long>(__NR_io_uring_setup)}) answer(nr, kNoSys);
  add(p, stmt(BPF_RET | BPF_K, kAllow));

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
  // Once the guard has a call, only a fatal signal ends the caller's wait (5.19 and later):
  // a call the guard has made is not begun again by the kernel after a signal.
  long fd =
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER | kWaitKillableRecv, &prog);
  if (fd < 0 && errno == EINVAL)
    fd = ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

}  // namespace vexa::guard
