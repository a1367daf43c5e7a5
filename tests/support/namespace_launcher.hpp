#pragma once
// What the namespace launchers of tests/support (own_network, own_mounts) share: they make
// namespaces, then run the program they were given, which finds the namespace's id in a
// variable, or why there is none in <variable>_PROBLEM (it runs either way, to say so).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vexa::testing::launcher {

inline bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Why `what` failed, as the launchers report it ("!" first: no namespace).
inline std::string failed(const std::string& what) { return "!" + what + ": " + std::strerror(errno); }

// In a user namespace just made: the user and group it was, mapped to themselves.
inline std::string map_same_user(uid_t uid, gid_t gid) {
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return failed("the user namespace could not map this user");
  return {};
}

// The id of this process's namespace of `kind` ("net", "mnt"), or why it cannot be read.
inline std::string namespace_id(const char* kind) {
  std::array<char, 64> id{};
  ssize_t n = ::readlink((std::string("/proc/self/ns/") + kind).c_str(), id.data(), id.size() - 1);
  if (n <= 0) return failed("the namespace's id could not be read");
  return std::string(id.data(), static_cast<std::size_t>(n));
}

// Runs argv[0..] with `entered` (an id, or "!" and why there is none) in `variable`.
[[noreturn]] inline void run(const char* name, const std::string& variable, const std::string& entered, char** argv) {
  if (entered.starts_with('!')) ::setenv((variable + "_PROBLEM").c_str(), entered.c_str() + 1, 1);
  else ::setenv(variable.c_str(), entered.c_str(), 1);
  ::execv(argv[0], argv);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", name, argv[0], std::strerror(errno));
  std::_Exit(127);
}

}  // namespace vexa::testing::launcher
