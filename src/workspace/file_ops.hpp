#pragma once
// The guards and file work behind the workspace copy, move, delete, download and import
// commands. Guards check a path by its text and by its real location; the work then goes
// through descriptors opened below the real root, never following a link out, never
// replacing an entry that exists (create-new, rename without replace), and streams file
// bytes in the kernel so no file is held in memory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/path_confinement.hpp"
#include "util/result.hpp"

namespace vexa::workspace {

struct CopySource {
  std::filesystem::path canonical;
  std::string name;
  bool is_dir = false;
};

// The outcome of a look at `path` (its error the system's text) given back, or
// "Path not found: <path>: <error>".
Status make_path_not_found_error(Status metadata, std::string_view path);
// The same for a removal: "Failed to delete <path>: <error>".
Status make_delete_failed_error(Status removal, std::string_view path);

Result<CopySource> check_copy_paths(const std::filesystem::path& root, std::string_view path);
// The canonical destination folder; an empty path is the root.
Result<std::filesystem::path> check_move_paths(const std::filesystem::path& root, std::string_view dest);

// Where the entry `target` (its last name not followed) really lies, relative to the real
// location of `root`: a linked folder on the way is resolved. None when that cannot be
// told or it lies outside.
std::optional<std::filesystem::path> real_relative_location(const std::filesystem::path& root,
                                                            const std::filesystem::path& target);

// name, then "stem (n).ext": report (1).pdf, archive.tar (1).gz, .env (1).
std::string numbered_name(std::string_view name, unsigned attempt);

// Copies `source` (already checked) into the folder `dest_dir` of `dest_root` under the
// first free numbered name; a failed copy removes what it created. Folder copies leave
// out links, protected folders and anything that is not a file or a folder.
Result<std::filesystem::path> copy_entry_into(const std::filesystem::path& source,
                                              const std::filesystem::path& dest_root,
                                              const std::filesystem::path& dest_dir, std::string_view name,
                                              bool is_dir);
// A regular file opened by the caller copied into `dir` as a new file under the first free
// numbered name; the partial file is removed on failure.
Result<std::filesystem::path> copy_file_without_overwrite(int source_fd, const std::filesystem::path& source,
                                                          const path_confinement::UniqueFd& dir,
                                                          const std::filesystem::path& dir_path, std::string_view name);
// Renames `source` into `folder` under the first free numbered name, never replacing and
// never copying across file systems. A source already in `folder` stays where it is.
Result<std::filesystem::path> move_entry_into(const std::filesystem::path& root, const std::filesystem::path& source,
                                              const std::filesystem::path& folder, std::string_view name);

// Removes `name` in the open folder `dir`: a folder with everything below it (links met
// are removed as links), anything else as one entry. Returns errno, 0 on success.
int remove_entry_at(int dir, const char* name);

// Copies all bytes from `in` to `out` in the kernel (copy_file_range, then sendfile, then
// a small buffer). Returns errno, 0 on success.
int stream_copy(int in, int out);

}  // namespace vexa::workspace
