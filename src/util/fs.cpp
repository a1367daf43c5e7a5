#include "util/fs.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::optional<AtomicWriteError> write_file_atomically_at(int dir_fd, const std::filesystem::path& dir,
                                                         const std::string& target_name, const std::string& tmp_name,
                                                         std::string_view bytes, unsigned mode) {
  std::filesystem::path tmp = dir / tmp_name;
  int fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return AtomicWriteError{AtomicWriteStep::Create, tmp, os_error_text(errno)};
  auto close_fd = [&] { ::close(fd); };
  ::fchmod(fd, static_cast<mode_t>(mode));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close_fd();
      return AtomicWriteError{AtomicWriteStep::Write, tmp, os_error_text(e)};
    }
    if (n == 0) {
      close_fd();
      return AtomicWriteError{AtomicWriteStep::Write, tmp, "failed to write whole buffer"};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    close_fd();
    return AtomicWriteError{AtomicWriteStep::Sync, tmp, os_error_text(e)};
  }
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, target_name.c_str()) != 0) {
    int e = errno;
    close_fd();
    return AtomicWriteError{AtomicWriteStep::Rename, dir / target_name, os_error_text(e)};
  }
  close_fd();
  // Make the rename itself durable.
  ::fsync(dir_fd);
  return std::nullopt;
}

std::optional<AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                      const std::filesystem::path& tmp, std::string_view bytes,
                                                      unsigned mode) {
  std::filesystem::path dir = target.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return AtomicWriteError{AtomicWriteStep::Create, tmp, os_error_text(errno)};
  auto err = write_file_atomically_at(dfd, dir, target.filename().native(), tmp.filename().native(), bytes, mode);
  ::close(dfd);
  return err;
}

Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  auto out = read_fd(fd);
  ::close(fd);
  return out;
}

Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail(os_error_text(ENOTDIR));
  return {};
}

Status ensure_private_dir(const std::filesystem::path& dir, Links links) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
    if (auto st = create_dirs(dir.parent_path(), 0700); !st) return st;
    (void)::mkdir(dir.c_str(), 0700);
  }
  struct stat st{};
  int r = links == Links::Refuse ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st);
  if (r != 0) return fail(dir.string() + ": " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(dir.string() + ": " + os_error_text(errno));
  return {};
}

namespace {
// Folders nest at most this deep below the one being emptied; deeper ones are left.
constexpr int kMaxRemoveDepth = 64;

Status remove_contents(int dir_fd, const std::filesystem::path& shown, std::size_t* removed, int depth) {
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return fail(shown.string() + ": " + os_error_text(errno));
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    int err = errno;
    ::close(list_fd);
    return fail(shown.string() + ": " + os_error_text(err));
  }
  Status result;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = shown / std::string(name);
    struct stat st{};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      result = fail(path.string() + ": " + os_error_text(errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxRemoveDepth) {
        result = fail(path.string() + ": folders nest too deep");
        break;
      }
      // O_NOFOLLOW: a folder swapped for a link since the look is not entered.
      int sub = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = fail(path.string() + ": " + os_error_text(errno));
        break;
      }
      result = remove_contents(sub, path, nullptr, depth + 1);
      ::close(sub);
      if (!result) break;
      if (::unlinkat(dir_fd, e->d_name, AT_REMOVEDIR) != 0) {
        result = fail(path.string() + ": " + os_error_text(errno));
        break;
      }
    } else if (::unlinkat(dir_fd, e->d_name, 0) != 0 && errno != ENOENT) {
      result = fail(path.string() + ": " + os_error_text(errno));
      break;
    }
    if (removed) ++*removed;
    errno = 0;
  }
  if (result && errno != 0) result = fail(shown.string() + ": " + os_error_text(errno));
  ::closedir(d);
  return result;
}
}  // namespace

Status remove_dir_contents(int dir_fd, const std::filesystem::path& shown, std::size_t& removed) {
  return remove_contents(dir_fd, shown, &removed, 0);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vexa
