#pragma once
// File helpers shared by the configuration files and other writers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vexa {

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

enum class AtomicWriteStep { Create, Write, Sync, Rename };

struct AtomicWriteError {
  AtomicWriteStep step;
  std::filesystem::path path;  // the temporary file, or the target for Rename
  std::string cause;
};

// Writes `bytes` to `tmp` (created with `mode`, emptied, never through a symlink), syncs
// it and renames it over `target`. On failure the target is left as it was.
std::optional<AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                      const std::filesystem::path& tmp, std::string_view bytes,
                                                      unsigned mode = 0600);
// The same inside an open folder `dir_fd` (shown as `dir` in errors): both names lie in it.
std::optional<AtomicWriteError> write_file_atomically_at(int dir_fd, const std::filesystem::path& dir,
                                                         const std::string& target_name, const std::string& tmp_name,
                                                         std::string_view bytes, unsigned mode = 0600);

// Reads a whole file; none when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads what is left of an open file.
Result<std::string> read_fd(int fd);

// Creates a directory and its parents; new ones get `mode`.
Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// A folder only this user can enter. A missing one is created 0700 whatever the umask
// (missing parents too); an existing one must be a folder of this user, and is narrowed to
// 0700. With Links::Refuse a symbolic link in its place is refused, never followed.
enum class Links { Follow, Refuse };
Status ensure_private_dir(const std::filesystem::path& dir, Links links);

// Removes everything inside the open folder `dir_fd`, never following a link (a link is
// removed as an entry of its own). Counts the entries removed at the top level; the
// first failure ends the walk, naming the entry below `shown`.
Status remove_dir_contents(int dir_fd, const std::filesystem::path& shown, std::size_t& removed);

// Whether the metadata of `path` can be read (lstat-free: follows links like the system does).
bool path_exists(const std::filesystem::path& path);

}  // namespace vexa
