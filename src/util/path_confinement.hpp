#pragma once
// The one path guard: whether a path stays inside a root, by its text and by where it
// really is on disk, and the file operations that keep it there.
//
// A path is inside a root by real location when, with every symbolic link on the way
// followed (a dangling one too: a later create would follow it), it lands inside the
// root's own real location. The operations below check that, then open the root's real
// folder and walk down to the target one name at a time without following links, so a
// link put in place after the check makes them fail instead of leading out.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::path_confinement {

// ------------------------------------------------------------------ by the text alone

// "." dropped, ".." removes the name before it (nothing at the root or the start),
// repeated and trailing separators dropped. No disk access.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& p);
// The names of `p` from its root ("/" first when absolute), "." and empty ones left out.
std::vector<std::string> path_components(const std::filesystem::path& p);
// Whether `root`'s components lead `p`'s ("." and empty ones aside); a path lies inside
// itself, and /a/bc does not lie inside /a/b.
bool path_lies_inside(const std::filesystem::path& p, const std::filesystem::path& root);
// Each of `a` and `b` lies inside the other: both name the same place.
inline bool paths_coincide(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_lies_inside(a, b) && path_lies_inside(b, a);
}

// ------------------------------------------------------------------ by real location

// Where `p` really is (relative paths taken from the working folder): every link that
// exists on the way is followed, the missing rest is appended as written and "..",
// met after a link, climbs from where the link led. None when links loop or cannot be read.
std::optional<std::filesystem::path> real_location(const std::filesystem::path& p);
// Whether the system can name `real` (shorter than PATH_MAX): every walk below refuses
// what it cannot, with ENAMETOOLONG.
bool nameable(const std::filesystem::path& real);

enum class Fault {
  Outside,          // the real location leaves the root
  RootUnavailable,  // the root is missing or not a folder
  Io,               // the operation itself failed
};
struct Refusal {
  Fault fault;
  int err = 0;  // errno, for RootUnavailable and Io
  // "outside the root", or the system's text for `err`.
  std::string text() const;
  bool operator==(const Refusal&) const = default;
};
template <class T>
using Guarded = std::expected<T, Refusal>;

// The real location of `p` (relative: below `root`) when it lies inside the real location
// of `root`, which must be an existing folder. `p` itself need not exist.
Guarded<std::filesystem::path> confine(const std::filesystem::path& root, const std::filesystem::path& p);

// Where the open descriptor `fd` is now, as the system names it (an entry removed since
// carries " (deleted)"); none when that cannot be told.
std::optional<std::filesystem::path> fd_location(int fd);

// ------------------------------------------------------------------ confined operations
// `p` may be absolute or relative to `root`; every operation first confines it as above.

// An owned descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder `dir`, opened; with `create`, missing folders on the way are made with `mode`.
Guarded<UniqueFd> open_dir(const std::filesystem::path& root, const std::filesystem::path& dir, bool create = false,
                           mode_t mode = 0700);
// `p` opened for reading (links followed while they stay inside). `flags` adds to
// O_RDONLY, e.g. O_NONBLOCK so a FIFO cannot hang the reader.
Guarded<UniqueFd> open_read(const std::filesystem::path& root, const std::filesystem::path& p, int flags = 0);
// `p` opened for writing, created when missing (`mode`) or emptied: links are followed
// while they stay inside, as for reading.
Guarded<UniqueFd> open_write(const std::filesystem::path& root, const std::filesystem::path& p, mode_t mode = 0644);
// The folder holding `p`, opened through the guard (missing folders on the way made with
// `mode` when `create`), and `p`'s last name, which is not resolved. `p` must not be the
// root itself (EEXIST).
struct ParentDir {
  UniqueFd dir;
  std::string name;
};
Guarded<ParentDir> open_parent(const std::filesystem::path& root, const std::filesystem::path& p, bool create = false,
                               mode_t mode = 0700);
// A new file in a folder already opened through the guard, opened for writing: the name is
// never followed and never replaced (EEXIST when any entry, a link included, holds it).
Guarded<UniqueFd> create_new_in(const UniqueFd& dir, std::string_view name, mode_t mode = 0600);
// Moves the entry `from` (a link is moved as itself) to `to`, never replacing what is
// there (EEXIST) and never copying across file systems (EXDEV).
Guarded<void> rename_no_replace(const std::filesystem::path& root, const std::filesystem::path& from,
                                const std::filesystem::path& to);
// Removes the entry `p` that is not a folder; a link is removed, not followed.
Guarded<void> remove_file(const std::filesystem::path& root, const std::filesystem::path& p);

enum class EntryKind { File, Folder, Link, Other };
struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  struct stat st{};  // of the entry itself, never of a link's target
};
// The entries of `dir` in the system's order, without "." and ".."; links are reported
// as links and never followed.
Guarded<std::vector<DirEntry>> list_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

// ------------------------------------------------------------------ inside an opened folder
// For walks that hold the folders they went through: each takes one plain name of a folder
// already opened through the guard and never follows a link at that name (ELOOP).

Guarded<std::vector<DirEntry>> list_open_dir(const UniqueFd& dir);
Guarded<std::vector<DirEntry>> list_open_dir(int dir);
// With `create`, a missing folder is made first (an existing one is fine).
Guarded<UniqueFd> open_dir_in(const UniqueFd& dir, std::string_view name, bool create = false, mode_t mode = 0700);
Guarded<UniqueFd> open_read_in(const UniqueFd& dir, std::string_view name, int flags = 0);
// Created when missing, emptied when there.
Guarded<UniqueFd> open_write_in(const UniqueFd& dir, std::string_view name, mode_t mode = 0644);

}  // namespace vexa::path_confinement
