/*
 * Opens a pseudo-terminal master, finds its slave's path and sets the window size. In open_pty the
 * master is held by a UniqueFd from the start, so each early error return closes it.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.hpp"

namespace vexa::platform {

// `fd` must not be the descriptor already held, since that one is closed first.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {
winsize winsize_of(PtySize size) {
  winsize ws{};
  ws.ws_row = std::max<std::uint16_t>(size.rows, 1);
  ws.ws_col = std::max<std::uint16_t>(size.cols, 1);
  return ws;
}
}  // namespace

Result<Pty> open_pty(PtySize size) {
  // posix_openpt rather than openpty: the master is close-on-exec from its first moment,
  // so no child started by another thread meanwhile can hold the terminal open.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) return fail(ErrorKind::Other, os_error_text(errno));
  // The slave cannot be opened until both calls have succeeded.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return fail(ErrorKind::Other, os_error_text(errno));
  char name[128];
  // ptsname_r returns the error number itself, hence `rc` and not errno.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(ErrorKind::Other, os_error_text(rc));
  if (auto s = resize_pty(master.get(), size); !s) return fail(s.error());
  return Pty{std::move(master), std::filesystem::path(name)};
}

Status resize_pty(int master, PtySize size) {
  winsize ws = winsize_of(size);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(ErrorKind::Other, os_error_text(errno));
  return {};
}

Result<UniqueFd> duplicate_fd(int fd) {
  // The minimum of 3 keeps the copy clear of the standard streams; it shares the original's file
  // status flags, O_NONBLOCK included.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(ErrorKind::Other, os_error_text(errno));
  return UniqueFd(copy);
}

}  // namespace vexa::platform
