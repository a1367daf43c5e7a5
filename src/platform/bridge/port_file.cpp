/*
 * Stores one port number as decimal text and reads it back. Reading treats every failure alike, as
 * no port, while writing reports an error and leaves the old file in place until a complete new
 * one is renamed over it.
 */
#include "platform/bridge/port_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace vexa::platform {

std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number in range: "8080\n" gives 8080 once trimmed, while "80a", "0"
  // and "70000" give none.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Status write_port_file(const std::filesystem::path& file, std::uint16_t port) {
  auto tmp = file;
  // Beside the target, because `rename` replaces a file in one step only within a file system.
  tmp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorKind::Other, fmt::format("Failed to write {}: {}", file.string(), std::strerror(errno)));
  auto text = fmt::format("{}\n", port);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    // Saved first, since `unlink` may overwrite `errno`.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(ErrorKind::Other, fmt::format("Failed to write {}: {}", file.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace vexa::platform
