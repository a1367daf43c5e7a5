#pragma once
// Pseudo-terminals: the master side as an owned descriptor, the slave side by its path
// (a child opens it as its controlling terminal; see Command::terminal in process.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace vexa::platform {

// A descriptor closed when the holder goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Rows and columns are raised to at least 1; pixel sizes are always 0.
struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct Pty {
  UniqueFd master;  // close-on-exec, non-blocking
  std::filesystem::path slave;
};

// Errors carry the operating system's text.
Result<Pty> open_pty(PtySize size);
Status resize_pty(int master, PtySize size);
// Another descriptor of the same master (close-on-exec).
Result<UniqueFd> duplicate_fd(int fd);

}  // namespace vexa::platform
