/*
 * Writes files atomically, reads them whole, creates folders and removes trees, working on POSIX
 * descriptors. Writing goes through a temporary file in the target's own folder, which is synced
 * and then renamed into place. Removal walks a tree with an explicit stack of levels instead of
 * recursion, checking device and inode numbers before it deletes a folder. The functions at the
 * bottom layer return plain errno values or an AtomicWriteError, and the outer ones turn errno
 * into an error text with the path in front.
 */
#include "util/fs.hpp"
#include "util/tree.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vexa {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only the numbers of these two categories are errno values here; another category's number
  // would be misleading as an "os error", so its own message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::optional<AtomicWriteError> write_file_atomically_at(int dir_fd, const std::filesystem::path& dir,
                                                         const std::string& target_name, const std::string& tmp_name,
                                                         std::string_view bytes, unsigned mode) {
  std::filesystem::path tmp = dir / tmp_name;
  // O_TRUNC lets a leftover temporary file be reused, and O_NOFOLLOW makes a link in its place an
  // error. The file starts as 0600 and gets its final mode from fchmod, which the umask does not
  // touch.
  int fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return AtomicWriteError{AtomicWriteStep::Create, tmp, os_error_text(errno)};
  // A failed write (a full disk, say) leaves no temporary file behind.
  auto discard = [&] {
    ::close(fd);
    (void)::unlinkat(dir_fd, tmp_name.c_str(), 0);
  };
  ::fchmod(fd, static_cast<mode_t>(mode));
  std::size_t done = 0;
  // A write may take only part of the buffer, so `done` moves on by what was taken: of 10 bytes
  // with 4 written, the next call offers the last 6.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the close and unlink in `discard` may overwrite errno.
      int e = errno;
      discard();
      return AtomicWriteError{AtomicWriteStep::Write, tmp, os_error_text(e)};
    }
    if (n == 0) {
      discard();
      return AtomicWriteError{AtomicWriteStep::Write, tmp, "failed to write whole buffer"};
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the target's name on a
  // file with missing contents.
  if (::fsync(fd) != 0) {
    int e = errno;
    discard();
    return AtomicWriteError{AtomicWriteStep::Sync, tmp, os_error_text(e)};
  }
  // Replaces the target in one step: a reader opening that name finds either the old file or the
  // complete new one.
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, target_name.c_str()) != 0) {
    int e = errno;
    discard();
    return AtomicWriteError{AtomicWriteStep::Rename, dir / target_name, os_error_text(e)};
  }
  ::close(fd);
  // Make the rename itself durable.
  ::fsync(dir_fd);
  return std::nullopt;
}

std::optional<AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                      const std::filesystem::path& tmp, std::string_view bytes,
                                                      unsigned mode) {
  // A bare file name has an empty parent, which stands for the current folder. Only the last
  // component of `tmp` is used below, so both names lie in this folder and the rename stays within
  // it.
  std::filesystem::path dir = target.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return AtomicWriteError{AtomicWriteStep::Create, tmp, os_error_text(errno)};
  auto err = write_file_atomically_at(dfd, dir, target.filename().native(), tmp.filename().native(), bytes, mode);
  ::close(dfd);
  return err;
}

// Reads from the descriptor's current position until read returns 0, retrying when a signal
// interrupts. The descriptor stays open and belongs to the caller; on an error the bytes read so
// far are dropped.
Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Other, os_error_text(errno));
  auto out = read_fd(fd);
  ::close(fd);
  return out;
}

// Builds the path up one component at a time and makes each missing folder: "/a/b" is tried as
// "/", "/a", "/a/b". The umask still applies to `mode`, and folders already there keep theirs.
Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    // EEXIST is accepted because another process may have made the folder since the check above.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(ErrorKind::Other, os_error_text(errno));
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // once more.
  if (!std::filesystem::is_directory(dir, ec)) return fail(ErrorKind::Other, os_error_text(ENOTDIR));
  return {};
}

Status ensure_private_dir(const std::filesystem::path& dir, Links links) {
  // Other mkdir failures, EEXIST among them, are left to the checks below, which look at what
  // really stands there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
    if (auto st = create_dirs(dir.parent_path(), 0700); !st) return st;
    (void)::mkdir(dir.c_str(), 0700);
  }
  struct stat st{};
  // lstat describes a link itself and stat what it points to, so the symbolic link test below can
  // only fire with Links::Refuse.
  int r = links == Links::Refuse ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st);
  if (r != 0) return fail(ErrorKind::Other, dir.string() + ": " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(ErrorKind::Other, dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Other, dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(ErrorKind::Other, dir.string() + " belongs to another user");
  // Changes the mode only when group or others have some access: 0755 & 077 is 055 and gets
  // narrowed, 0700 & 077 is 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(ErrorKind::Other, dir.string() + ": " + os_error_text(errno));
  return {};
}

namespace {

// Sole owner of a descriptor, closed on destruction; -1 means it holds none. A move leaves the
// source at -1, so no descriptor is closed twice.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// One folder on the way down: who it is, its name in its parent, its sub-folders still to do.
struct RemovalLevel {
  // Device and inode together identify a folder, which lets the walk notice that a name or ".."
  // now leads somewhere else.
  dev_t dev;
  ino_t ino;
  std::string name;
  std::vector<std::string> folders;
};

// Opens the folder `name` of `parent`, removes its other entries and notes its folders.
int enter_for_removal(int parent, std::string name, OwnedFd& out, std::vector<RemovalLevel>& stack) {
  OwnedFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return errno;
  struct stat self{};
  if (::fstat(fd.fd, &self) != 0) return errno;
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and `fd`
  // stays open for the unlinks and for the caller.
  int list_fd = ::dup(fd.fd);
  if (list_fd < 0) return errno;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    int err = errno;
    ::close(list_fd);
    return err;
  }
  RemovalLevel level{self.st_dev, self.st_ino, std::move(name), {}};
  std::vector<std::string> others;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(fd.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished between the listing and this look at it, which is as good as removed.
      if (errno == ENOENT) continue;
      err = errno;
      break;
    }
    (S_ISDIR(st.st_mode) ? level.folders : others).emplace_back(n);
  }
  ::closedir(d);
  if (err != 0) return err;
  // Runs after the listing is finished, so the folder is not changed while it is being read.
  for (const auto& n : others)
    if (::unlinkat(fd.fd, n.c_str(), 0) != 0 && errno != ENOENT) return errno;
  // `stack` and `out` change only once everything has succeeded. `parent` may be the descriptor
  // held in `out`, so it also has to stay open until here.
  stack.push_back(std::move(level));
  out = std::move(fd);
  return 0;
}

}  // namespace

// Returns 0 or an errno value. A missing entry gives ENOENT, and each caller decides whether that
// matters.
int remove_tree_at(int dir_fd, const char* name) {
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : errno;
  // Down by name, back up by "..": only the folder at hand is open, so no depth runs out
  // of descriptors or stack. Each step up checks it reached the folder it came through.
  std::vector<RemovalLevel> stack;
  OwnedFd cur;
  if (int err = enter_for_removal(dir_fd, name, cur, stack); err != 0) return err;
  // For a folder a holding b, which holds c, the stack grows to a, b, c; then c is removed from b,
  // b from a, and a from `dir_fd`.
  while (!stack.empty()) {
    if (!stack.back().folders.empty()) {
      std::string next = std::move(stack.back().folders.back());
      stack.back().folders.pop_back();
      int err = enter_for_removal(cur.fd, std::move(next), cur, stack);
      // A sub-folder that is gone already needs no work: its name has left the list and `cur` is
      // still the parent.
      if (err != 0 && err != ENOENT) return err;
      continue;
    }
    RemovalLevel done = std::move(stack.back());
    stack.pop_back();
    OwnedFd up;
    int parent = dir_fd;
    if (!stack.empty()) {
      up = OwnedFd(::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (up.fd < 0) return errno;
      struct stat ps{};
      if (::fstat(up.fd, &ps) != 0) return errno;
      // The folder was moved during the walk, so ".." leads to a stranger; going on would delete
      // in the wrong place.
      if (ps.st_dev != stack.back().dev || ps.st_ino != stack.back().ino) return ESTALE;
      parent = up.fd;
    }
    struct stat ds{};
    if (::fstatat(parent, done.name.c_str(), &ds, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // The name must still stand for the folder that was just emptied before it is removed.
    if (ds.st_dev != done.dev || ds.st_ino != done.ino) return ESTALE;
    if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0) return errno;
    // Closes the removed folder and makes its parent the current one; after the topmost folder
    // `up` holds nothing.
    cur = std::move(up);
  }
  return 0;
}

Status remove_tree(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  std::string name = path.filename().native();
  // "a/" has an empty last component, and "." or ".." names no entry that can be removed from its
  // parent.
  if (name.empty() || name == "." || name == "..")
    return fail(ErrorKind::Other, path.string() + ": " + os_error_text(EINVAL));
  OwnedFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    // Without a parent there is nothing to remove, which counts as success, like ENOENT further
    // down.
    if (errno == ENOENT) return {};
    return fail(ErrorKind::Other, path.string() + ": " + os_error_text(errno));
  }
  int err = remove_tree_at(dir.fd, name.c_str());
  if (err != 0 && err != ENOENT) return fail(ErrorKind::Other, path.string() + ": " + os_error_text(err));
  return {};
}

std::string too_deep_text() { return "folders nest deeper than " + std::to_string(kMaxTreeDepth) + " levels"; }

Status remove_dir_contents(int dir_fd, const std::filesystem::path& shown, std::size_t& removed) {
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return fail(ErrorKind::Other, shown.string() + ": " + os_error_text(errno));
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    int err = errno;
    ::close(list_fd);
    return fail(ErrorKind::Other, shown.string() + ": " + os_error_text(err));
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  if (err != 0) return fail(ErrorKind::Other, shown.string() + ": " + os_error_text(err));
  // The names were collected beforehand, so removing entries cannot disturb the listing. On a
  // failure `removed` still holds the number done up to then.
  for (const auto& name : names) {
    int e = remove_tree_at(dir_fd, name.c_str());
    if (e == ENOENT) continue;  // gone meanwhile
    if (e != 0) return fail(ErrorKind::Other, (shown / name).string() + ": " + os_error_text(e));
    ++removed;
  }
  return {};
}

// Follows links, so a link to a missing target counts as absent, as does a path whose folders may
// not be searched.
bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vexa
