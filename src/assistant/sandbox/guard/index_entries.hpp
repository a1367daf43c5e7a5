#pragma once
// The entries of a git index file as git writes them (versions 2 to 4, object names of
// either length), and the stat data git compares a file by before its content. Shared by
// the guard, which checks the indexes code git started writes, and by VEXA, which marks
// what a command changed for git to compare again (sandbox/tracked_changes.hpp): plain C++
// over the C library, as the guard is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::guard {

// An entry's stat data: ctime, mtime (seconds and nanoseconds), dev, ino, mode, uid, gid,
// size, 32 bits each; then its object name and flags.
inline constexpr std::size_t kIndexStatBytes = 40;
inline constexpr std::uint32_t kIndexGitlink = 0160000;

struct IndexEntry {
  std::size_t at = 0;  // where it begins in the file
  std::string path;
  std::uint32_t mode = 0;
  int stage = 0;
  // assume-unchanged or skip-worktree: git is told not to look at the file, which then may
  // differ from what the entry holds and `git status` says nothing.
  bool unlooked = false;
};
struct IndexEntries {
  std::vector<IndexEntry> entries;
  std::set<std::string> gitlinks;  // the paths of entries of mode 160000
  std::set<std::string> unlooked;
};

// The entries when `s` reads whole as an index with object names of `hash` bytes: every
// entry, then only extensions up to the checksum. A split index keeps entries in another
// file, so it is not read whole.
std::optional<IndexEntries> read_index_entries(std::string_view s, std::size_t hash);

// A 32-bit field of the index, big-endian, at `at`.
std::uint32_t index_field(std::string_view s, std::size_t at);

// Clears the stat data of the entry at `at` in `index` but its mode, as `git update-index
// --cacheinfo` leaves an entry: git then compares the file's content before it calls the
// entry unchanged. Whether anything was not clear already.
bool clear_index_stat(std::string& index, std::size_t at);

}  // namespace vexa::guard
