#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "assistant/sandbox/guard/guard.hpp"

#if defined(__x86_64__)
#define VEXA_GUARD_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define VEXA_GUARD_ARCH AUDIT_ARCH_AARCH64
#else
#error "vexa-guard knows the system call table of x86_64 and aarch64 only"
#endif

namespace vexa::guard {
namespace {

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

}  // namespace

int install_filter() {
  constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
  constexpr unsigned kNotify = SECCOMP_RET_USER_NOTIF;
  constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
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
  for (long nr : kMakers) {
    add(p, jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    add(p, stmt(BPF_RET | BPF_K, kNotify));
  }
  // open and openat make a name only with O_CREAT, which their flags show.
  auto by_flags = [&](long nr, int flags_arg) {
    add(p, jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4));
    add(p, stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(flags_arg)));
    add(p, jump(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 1));
    add(p, stmt(BPF_RET | BPF_K, kNotify));
    add(p, stmt(BPF_RET | BPF_K, kAllow));
  };
#ifdef __NR_open
  by_flags(__NR_open, 1);
#endif
  by_flags(__NR_openat, 2);
  // openat2 keeps its flags in memory, and io_uring does its work out of any filter's sight:
  // both answer as on a kernel without them, and callers fall back to what is filtered.
  for (long nr : {static_cast<long>(__NR_openat2), static_cast<long>(__NR_io_uring_setup)}) {
    add(p, jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    add(p, stmt(BPF_RET | BPF_K, kNoSys));
  }
  add(p, stmt(BPF_RET | BPF_K, kAllow));

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
  long fd = ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

}  // namespace vexa::guard
