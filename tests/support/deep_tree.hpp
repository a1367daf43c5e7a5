#pragma once
// A chain of folders nested far deeper than a path name can reach, built and inspected
// through descriptors: `base/d/d/…/d` (`levels` folders) holding one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "util/tree.hpp"

namespace vexa::testing {

inline bool make_deep_chain(const std::filesystem::path& base, int levels, const std::string& leaf = "leaf.txt") {
  std::filesystem::create_directories(base);
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0 && errno != EEXIST) break;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (i + 1 == levels) {
      int f = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = f >= 0 && ::write(f, "x", 1) == 1;
      if (f >= 0) ::close(f);
      ::close(fd);
      return ok;
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

// How many "d" folders nest below `base` along the chain.
inline int deep_chain_levels(const std::filesystem::path& base) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int levels = 0;
  while (fd >= 0) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd >= 0) ++levels;
  }
  return levels;
}

// Removes a chain (or any tree) when the test ends: a plain recursive removal cannot.
struct RemovedAtEnd {
  std::filesystem::path path;
  ~RemovedAtEnd() { (void)vexa::remove_tree(path); }
};

}  // namespace vexa::testing
