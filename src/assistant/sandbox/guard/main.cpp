#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assistant/sandbox/guard/guard.hpp"

namespace {

using vexa::guard::Fd;

// Signals a command sends its whole group or everyone it may ("kill 0", "kill -1") pass
// the guard by; the command gets them back at their defaults.
constexpr int kPassedBy[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "vexa-guard: %s: %s\n", what, strerror(err));
  _exit(126);
}

bool send_fd(int sock, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

int receive_fd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  vexa::guard::Rules rules;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--name" && i + 1 < argc) {
      rules.names.push_back(argv[++i]);
      continue;
    }
    if (a == "--hold" && i + 1 < argc) {
      // What is not there (a folder gone since) holds nothing to keep.
      (void)vexa::guard::hold_entry(rules, argv[++i]);
      continue;
    }
    if ((a == "--shield" || a == "--lock" || a == "--anchor") && i + 1 < argc) {
      vexa::guard::anchor_entry(rules, argv[++i],
                                a == "--shield" ? &rules.shields
                                : a == "--lock" ? &rules.locked
                                                : nullptr);
      continue;
    }
    if (a == "--git-program" && i + 1 < argc) {
      // Exempt or not, the command is git's: a program missing here is simply nobody's.
      rules.git_exempt = true;
      struct stat st{};
      if (::stat(argv[++i], &st) == 0 && S_ISREG(st.st_mode)) rules.git_programs.insert({st.st_dev, st.st_ino});
      continue;
    }
    if ((a == "--review-log" || a == "--review-ask") && i + 1 < argc) {
      // A descriptor VEXA passed: none of the command's processes gets it.
      char* end = nullptr;
      const long fd = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || fd < 3 || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "vexa-guard: %s %s is no descriptor of its own\n", a.c_str(), argv[i]);
        return 126;
      }
      (a == "--review-log" ? rules.review_log : rules.review_ask) = static_cast<int>(fd);
      continue;
    }
    if (a == "--root" && i + 1 < argc) {
      struct stat st{};
      const char* path = argv[++i];
      // What is not there (a grant not made yet) holds nothing to guard.
      if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        rules.guarded_devices.push_back(st.st_dev);
        rules.roots.emplace_back(path);
      }
      continue;
    }
    if ((a == "--git-dir" || a == "--work-tree") && i + 1 < argc) {
      // Likewise, a folder gone since holds nothing to keep.
      (void)vexa::guard::anchor_folder(rules, argv[++i], a == "--git-dir" ? rules.git_dirs : rules.work_trees);
      continue;
    }
    std::fprintf(stderr, "vexa-guard: unknown argument %s\n", argv[i]);
    return 126;
  }
  if (i >= argc) {
    std::fprintf(stderr, "vexa-guard: no command\n");
    return 126;
  }

  // Out of the command's reach before it runs: it may not trace this process, read its
  // memory or take its descriptors.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair", errno);
  pid_t child = ::fork();
  if (child < 0) die("fork", errno);
  if (child == 0) {
    // The command's own memory stays readable to the guard from its first call.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    ::close(pair[0]);
    // Its own group: "kill 0" in the command does not reach the guard.
    ::setpgid(0, 0);
    int listener = vexa::guard::install_filter(rules.git_exempt, rules.holds_read_only() || rules.watches_review());
    if (listener < 0) die("seccomp filter", -listener);
    if (!send_fd(pair[1], listener)) die("handing over the filter", errno);
    ::close(listener);
    ::close(pair[1]);
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "vexa-guard: cannot run %s: %s\n", argv[i], strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
  }
  ::close(pair[1]);
  Fd listener(receive_fd(pair[0]));
  ::close(pair[0]);
  if (!listener) {
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    // The child said why on standard error.
    return 126;
  }
  for (int sig : kPassedBy) ::signal(sig, SIG_IGN);

  // Ended without waiting for the threads still serving calls of what the command left running.
  int status = vexa::guard::supervise(rules, listener.get(), child);
  if (status == -1) {
    const int err = errno;
    ::kill(child, SIGKILL);
    die("serving the command's calls", err);
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::kill(::getpid(), sig);
    _exit(128 + sig);
  }
  _exit(126);
}
