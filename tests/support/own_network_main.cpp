// own_network [--names DIR] PROGRAM [ARG...]: runs PROGRAM in a network namespace of its own
// whose only interface is its loopback (in a user namespace of its own too where the user may
// not make one otherwise, mapped to the same user, with no capability left). PROGRAM finds the
// namespace's id in VEXA_OWN_NETWORK ("net:[...]"), or why there is none in
// VEXA_OWN_NETWORK_PROBLEM: it runs either way, to say so.
//
// With --names, the names looked up there go to a name server of PROGRAM's own: in a mount
// namespace of its own, DIR's resolv.conf, nsswitch.conf and hosts stand in for those of
// /etc that exist (where one does not, the C library's default, the name server on
// 127.0.0.1, is the same), and any user may serve on the ports below 1024 of that network.
// PROGRAM then ends with the process that started it, which waits for it.
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>

#include "support/namespace_launcher.hpp"

namespace {

using namespace vexa::testing::launcher;

// The resolver's files of `names` bound over those of /etc, and the low ports opened: why
// not, or nothing.
std::string name_server_of_own(const std::string& names) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("the mounts could not be made private");
  for (const char* file : {"resolv.conf", "nsswitch.conf", "hosts"}) {
    const std::string target = std::string("/etc/") + file, source = names + "/" + file;
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) continue;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return failed("cannot bind " + source + " over " + target);
  }
  if (!write_proc("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0"))
    return failed("the ports below 1024 could not be opened");
  return {};
}

// The namespace's id, or why there is none ("!" first).
std::string enter(const char* names) {
  const int mounts = names ? CLONE_NEWNS : 0;
  bool own_user = false;
  if (::unshare(CLONE_NEWNET | mounts) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | mounts) != 0) return failed("no network namespace could be made");
    own_user = true;
    if (auto problem = map_same_user(uid, gid); !problem.empty()) return problem;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failed("no socket for the loopback");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  const std::string why = up ? std::string() : failed("the loopback could not be brought up");
  ::close(s);
  if (!up) return why;
  if (names)
    if (auto problem = name_server_of_own(names); !problem.empty()) return problem;
  // The namespace's user held every capability there; the program runs as the user it was.
  if (own_user) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> none{};
    if (::syscall(SYS_capset, &header, none.data()) != 0) return failed("its capabilities could not be dropped");
  }
  return namespace_id("net");
}

}  // namespace

int main(int argc, char** argv) {
  const char* names = nullptr;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--names") == 0) {
    names = argv[2];
    first = 3;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: own_network [--names DIR] PROGRAM [ARG...]\n");
    return 2;
  }
  if (names) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  run("own_network", "VEXA_OWN_NETWORK", enter(names), argv + first);
}
