// own_network PROGRAM [ARG...]: runs PROGRAM in a network namespace of its own whose only
// interface is its loopback (in a user namespace of its own too where the user may not make
// one otherwise, mapped to the same user, with no capability left). PROGRAM finds the
// namespace's id in VEXA_OWN_NETWORK ("net:[...]"), or why there is none in
// VEXA_OWN_NETWORK_PROBLEM: it runs either way, to say so.
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The namespace's id, or why there is none ("!" first).
std::string enter() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  bool own_user = false;
  if (::unshare(CLONE_NEWNET) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "!" + failed("no network namespace could be made");
    own_user = true;
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return "!" + failed("the user namespace could not map this user");
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "!" + failed("no socket for the loopback");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  const std::string why = up ? std::string() : failed("the loopback could not be brought up");
  ::close(s);
  if (!up) return "!" + why;
  // The namespace's user held every capability there; the program runs as the user it was.
  if (own_user) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> none{};
    if (::syscall(SYS_capset, &header, none.data()) != 0) return "!" + failed("its capabilities could not be dropped");
  }
  std::array<char, 64> id{};
  ssize_t n = ::readlink("/proc/self/ns/net", id.data(), id.size() - 1);
  if (n <= 0) return "!" + failed("the namespace's id could not be read");
  return std::string(id.data(), static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_network PROGRAM [ARG...]\n");
    return 2;
  }
  std::string id = enter();
  if (id.starts_with('!')) ::setenv("VEXA_OWN_NETWORK_PROBLEM", id.c_str() + 1, 1);
  else ::setenv("VEXA_OWN_NETWORK", id.c_str(), 1);
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "own_network: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
