#pragma once
// A client on 127.0.0.1 run by another local user (nobody), as a program of someone else
// logged in to the same machine would be. Only a test run as root can switch users.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vexa::testing {

inline constexpr uid_t k_other_user = 65534;

inline bool can_act_as_other_user() { return ::geteuid() == 0; }

// Sends `bytes` to 127.0.0.1:`port` from a child process running as `k_other_user` and
// answers what came back until the server closed (empty when nothing did within 30 s, or
// when the child could not connect).
inline std::string exchange_as_other_user(int port, const std::string& bytes) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only: the parent has other threads. The raw calls change this process
    // alone, which is all the child is.
    ::close(out[0]);
    const gid_t gid = k_other_user;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, k_other_user, k_other_user, k_other_user) != 0)
      ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) ::_exit(4);
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || ::write(out[1], buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (pid > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return reply;
}

}  // namespace vexa::testing
