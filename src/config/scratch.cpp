#include "config/scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/tree.hpp"
#include "util/uuid.hpp"

namespace vexa::config {
namespace fs = std::filesystem;

Result<fs::path> scratch_dir() {
  auto dir = app_tmp_dir();
  // The parent may be a link the user made (a data folder moved elsewhere).
  if (auto st = ensure_private_dir(dir.parent_path(), Links::Follow); !st) return fail(std::move(st.error()));
  if (auto st = ensure_private_dir(dir, Links::Refuse); !st) return fail(std::move(st.error()));
  return dir;
}

namespace {

constexpr std::string_view kLog = "vexa_lib::config";
constexpr std::size_t kMarkLength = 16;
constexpr std::size_t kRandomLength = 8;
constexpr std::string_view kLockPrefix = "owner-";
constexpr std::string_view kLockSuffix = ".lock";
// A lock being made: it takes its name once held, so no sweep finds it free.
constexpr std::string_view kNewLockSuffix = ".new";

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string random_hex(std::size_t n) {
  std::string out;
  while (out.size() < n)
    for (char c : new_uuid())
      if (c != '-' && out.size() < n) out += c;
  return out;
}

struct OwnedName {
  std::string_view kind;
  std::string_view mark;
};

// `<kind>-<mark>-<random>`, exactly; none for any other name.
std::optional<OwnedName> parse_owned(std::string_view name) {
  if (name.size() < kMarkLength + kRandomLength + 3) return std::nullopt;
  std::size_t random_at = name.size() - kRandomLength;
  std::size_t mark_at = random_at - 1 - kMarkLength;
  if (name[random_at - 1] != '-' || name[mark_at - 1] != '-') return std::nullopt;
  std::string_view mark = name.substr(mark_at, kMarkLength);
  if (!is_hex(name.substr(random_at)) || !is_hex(mark)) return std::nullopt;
  return OwnedName{name.substr(0, mark_at - 1), mark};
}

// The mark of `owner-<mark><suffix>`; none for any other name.
std::optional<std::string_view> lock_mark(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(kLockPrefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(kLockPrefix.size());
  name.remove_suffix(suffix.size());
  if (name.size() != kMarkLength || !is_hex(name)) return std::nullopt;
  return name;
}

std::string lock_name(std::string_view mark, std::string_view suffix = kLockSuffix) {
  return fmt::format("{}{}{}", kLockPrefix, mark, suffix);
}

struct OwnerLock {
  std::string mark;
  std::string error;
};

// Its descriptor stays open for the life of the process: the lock is held until it ends.
OwnerLock take_owner_lock() {
  fs::path dir = private_files_dir();
  if (auto st = create_dirs(dir.parent_path()); !st) return {{}, st.error().text};
  if (auto st = ensure_private_dir(dir, Links::Refuse); !st) return {{}, st.error().text};
  // A mark already taken (or a lock a sweep removed while it was made) takes another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string mark = random_hex(kMarkLength);
    fs::path made = dir / lock_name(mark, kNewLockSuffix);
    int fd = ::open(made.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {{}, made.string() + ": " + os_error_text(errno)};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    fs::path ready = dir / lock_name(mark);
    int linked = ::link(made.c_str(), ready.c_str());
    int err = errno;
    ::unlink(made.c_str());
    if (linked == 0) return {std::move(mark), {}};
    ::close(fd);
    if (err != EEXIST && err != ENOENT) return {{}, ready.string() + ": " + os_error_text(err)};
  }
  return {{}, "no lock of its own could be made in " + dir.string()};
}

const OwnerLock& owner_lock() {
  static const OwnerLock lock = take_owner_lock();
  return lock;
}

// The names in the open folder `dir_fd`, read through a descriptor of their own.
std::vector<std::string> entries_of(int dir_fd) {
  std::vector<std::string> out;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// An owner as its lock tells: held (its process lives), let go of (gone: the sweep then
// holds it), or missing or not a lock of this user's (it cannot be told: kept).
struct Owner {
  enum class State { Alive, Gone, Unknown } state = State::Unknown;
  int fd = -1;
  bool all_removed = true;
};

Owner look_at(int lock_dir_fd, const std::string& name) {
  int fd = ::openat(lock_dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return {};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {Owner::State::Gone, fd};
  int err = errno;
  ::close(fd);
  return {err == EWOULDBLOCK ? Owner::State::Alive : Owner::State::Unknown};
}

int open_folder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Gives this user's folders below `name` of `dir_fd` (not through links) back their owner's
// rights, `depth` levels down at most: an overlay leaves its work folder unreadable.
void open_up(int dir_fd, const std::string& name, int depth) {
  struct stat st{};
  if (depth < 0 || ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid())
    return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmodat(dir_fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  for (const auto& entry : entries_of(fd)) open_up(fd, entry, depth - 1);
  ::close(fd);
}

// Removes a folder of a gone owner; one that its owner made partly unreadable is opened up
// first.
int remove_owned_folder(int dir_fd, const std::string& name) {
  int err = remove_tree_at(dir_fd, name.c_str());
  if (err != EACCES) return err;
  open_up(dir_fd, name, kMaxTreeDepth);
  return remove_tree_at(dir_fd, name.c_str());
}

}  // namespace

Result<fs::path> make_owned_folder(const fs::path& base, std::string_view kind) {
  const OwnerLock& owner = owner_lock();
  if (!owner.error.empty())
    return fail(ErrorKind::Other, "Failed to take this process's lock for its files: " + owner.error);
  if (auto st = create_dirs(base); !st) return fail(std::move(st.error()));
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path dir = base / fmt::format("{}-{}-{}", kind, owner.mark, random_hex(kRandomLength));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fail(ErrorKind::Other, dir.string() + ": " + os_error_text(errno));
  }
  return fail(ErrorKind::Other, "no new folder could be made in " + base.string());
}

fs::path sandbox_folders_base() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute())
    if (fs::is_directory(runtime, ec)) return runtime;
  auto tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

SweptFolders sweep_owned_folders(const fs::path& private_dir, const std::vector<OwnedFolderPlace>& places) {
  SweptFolders out;
  int lock_dir = open_folder(private_dir);
  if (lock_dir < 0) return out;
  std::map<std::string, Owner, std::less<>> owners;
  auto owner_of = [&](std::string_view mark) -> Owner& {
    auto it = owners.find(mark);
    if (it == owners.end()) it = owners.emplace(std::string(mark), look_at(lock_dir, lock_name(mark))).first;
    return it->second;
  };
  auto sweep = [&](int dir_fd, const fs::path& shown, std::optional<std::string_view> only) {
    for (const auto& name : entries_of(dir_fd)) {
      auto owned = parse_owned(name);
      if (!owned || (only && owned->kind != *only)) continue;
      struct stat st{};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid())
        continue;
      Owner& owner = owner_of(owned->mark);
      if (owner.state != Owner::State::Gone) {
        ++out.kept;
      } else if (int err = remove_owned_folder(dir_fd, name); err != 0) {
        owner.all_removed = false;
        ++out.kept;
        log::warn(kLog, "Failed to remove {}: {}", (shown / name).string(), os_error_text(err));
      } else {
        ++out.removed;
      }
    }
  };
  sweep(lock_dir, private_dir, std::nullopt);
  // Where owned folders could not be read, their owners' locks stay for a later sweep.
  bool complete = true;
  for (const auto& place : places) {
    if (same_path(place.base, private_dir)) continue;
    int shared = open_folder(place.base);
    if (shared >= 0) {
      sweep(shared, place.base, place.kind);
      ::close(shared);
    } else if (errno != ENOENT) {
      complete = false;
    }
  }
  for (const auto& name : entries_of(lock_dir)) {
    if (auto mark = lock_mark(name, kLockSuffix)) {
      owner_of(*mark);  // an owner that ended well left its lock and no folder
    } else if (auto made = lock_mark(name, kNewLockSuffix)) {
      // A lock its maker did not live to name.
      Owner half = look_at(lock_dir, name);
      if (half.state == Owner::State::Gone) ::unlinkat(lock_dir, name.c_str(), 0);
      if (half.fd >= 0) ::close(half.fd);
    }
  }
  for (auto& [mark, owner] : owners) {
    if (owner.state == Owner::State::Gone && owner.all_removed && complete)
      ::unlinkat(lock_dir, lock_name(mark).c_str(), 0);
    if (owner.fd >= 0) ::close(owner.fd);
  }
  ::close(lock_dir);
  return out;
}

void sweep_stale_owned_folders() {
  const fs::path layers = agent_layers_dir();
  auto swept = sweep_owned_folders(private_files_dir(),
                                   {{sandbox_folders_base(), kSandboxFolderKind}, {layers, kAgentLayerKind}});
  // Earlier builds named a layer by its process's id. Only a process of this app home makes
  // them, and the one running now holds the home's lock: whoever made those is gone.
  if (int dir = open_folder(layers); dir >= 0) {
    for (const auto& name : entries_of(dir))
      if (auto dash = name.find('-'); dash != std::string::npos && dash > 0 &&
                                      name.find_first_not_of("0123456789") == dash &&
                                      parse_uuid(std::string_view(name).substr(dash + 1)))
        if (remove_owned_folder(dir, name) == 0) ++swept.removed;
    ::close(dir);
  }
  if (swept.removed)
    log::info(kLog, "Removed {} folders that VEXA processes no longer running left behind", swept.removed);
}

}  // namespace vexa::config
