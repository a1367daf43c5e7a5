// Reading /proc/<pid>/… files of processes that may end at any moment.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vexa::testing {

// The whole file, or what was read before the process ended: once it is gone a read fails
// with ESRCH, which std::ifstream turns into an exception, so plain reads are used here.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace vexa::testing
