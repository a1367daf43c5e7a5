/*
 * Takes advisory flocks on lock files and ties each one to a descriptor owned by a move-only
 * InstanceLock. Both acquire functions open the file and try for an exclusive lock without
 * waiting; the app-home lock stays exclusive, while the scratch lock becomes a shared one after
 * the clearing step. Closing the descriptor gives the lock up, so the returned object must be kept
 * as long as the lock is wanted.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace vexa::platform {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far goes first; the source is left at -1, so its destructor closes nothing.
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& app_home) {
  std::error_code ec;
  if (!std::filesystem::exists(app_home, ec)) {
    std::filesystem::create_directories(app_home, ec);
    if (ec) return fail(ErrorKind::Other, fmt::format("Failed to create {}: {}", app_home.string(), ec.message()));
    std::filesystem::permissions(app_home, std::filesystem::perms::owner_all, ec);
  }
  auto path = app_home / "vexa.lock";
  // An flock belongs to the open file description, so without O_CLOEXEC a child program could keep
  // the lock alive after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorKind::Other, fmt::format("Failed to open {}: {}", path.string(), std::strerror(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Kept aside because close may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return fail(ErrorKind::Other, fmt::format("Another VEXA instance is already running for {}.", app_home.string()));
    return fail(ErrorKind::Other, fmt::format("Failed to lock {}: {}", path.string(), std::strerror(err)));
  }
  return InstanceLock(fd);
}

Result<InstanceLock> acquire_scratch_lock(const std::filesystem::path& lock_file, const std::function<void()>& clear) {
  if (auto st = ensure_private_dir(lock_file.parent_path(), Links::Follow); !st) return fail(std::move(st.error()));
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(ErrorKind::Other, fmt::format("Failed to open {}: {}", lock_file.string(), std::strerror(errno)));
  // From here on the early returns close the descriptor through this owner.
  InstanceLock lock(fd);
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // EWOULDBLOCK is no error here: another holder exists, so clearing is skipped and the shared
  // lock is requested below.
  if (r == 0) {
    clear();
  } else if (errno != EWOULDBLOCK) {
    return fail(ErrorKind::Other, fmt::format("Failed to lock {}: {}", lock_file.string(), std::strerror(errno)));
  }
  // Shared from now on; waits while another instance is still clearing.
  while ((r = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (r != 0)
    return fail(ErrorKind::Other, fmt::format("Failed to lock {}: {}", lock_file.string(), std::strerror(errno)));
  return lock;
}

}  // namespace vexa::platform
