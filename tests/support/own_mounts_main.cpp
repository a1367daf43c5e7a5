// own_mounts PROGRAM [ARG...]: runs PROGRAM in a mount namespace of its own, whose mounts
// reach no other process and end with it. Where the user may not make one otherwise (anyone
// but root), it is owned by a user namespace of its own, mapped to the same user, and PROGRAM
// keeps one capability there, to mount (an ambient one: PROGRAM clears it so that its own
// children run without). PROGRAM finds the namespace's id in VEXA_OWN_MOUNTS ("mnt:[...]"),
// or why there is none in VEXA_OWN_MOUNTS_PROBLEM: it runs either way, to say so.
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "support/namespace_launcher.hpp"

namespace {

using namespace vexa::testing::launcher;

// The namespace's id, or why there is none ("!" first).
std::string enter() {
  const uid_t uid = ::getuid();
  const bool own_user = uid != 0;
  if (!own_user) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("no mount namespace could be made");
  } else {
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("no user and mount namespace could be made");
    if (auto problem = map_same_user(uid, gid); !problem.empty()) return problem;
  }
  // Nothing mounted here reaches the namespace it was copied from, nor the other way.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("the mounts could not be made private");
  if (own_user) {
    // The user held every capability in its namespace; an exec keeps those of the ambient
    // set alone, which must be inheritable first.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> caps{};
    if (::syscall(SYS_capget, &header, caps.data()) != 0) return failed("its capabilities could not be read");
    caps[CAP_TO_INDEX(CAP_SYS_ADMIN)].inheritable |= CAP_TO_MASK(CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &header, caps.data()) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) != 0)
      return failed("the capability to mount could not be kept");
  }
  return namespace_id("mnt");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_mounts PROGRAM [ARG...]\n");
    return 2;
  }
  run("own_mounts", "VEXA_OWN_MOUNTS", enter(), argv + 1);
}
