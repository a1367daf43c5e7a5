#pragma once
// Folder listings and glob walks of the file tools. Entries are sorted by name in byte
// order. A walk holds each folder it went through open and enters the next by its plain
// name without following a link, so a folder swapped for a link on the way ends the walk
// with an error instead of leading it elsewhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/files/glob_pattern.hpp"
#include "assistant/tools/files/shields.hpp"
#include "util/path_confinement.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

enum class FsEntryKind { File, Directory, Symlink };

struct FsEntry {
  std::filesystem::path path;
  FsEntryKind kind = FsEntryKind::File;
};

// The kind a listing shows for an entry (links never followed).
FsEntryKind fs_entry_kind(path_confinement::EntryKind kind);

// Appends the entries of `folder`, open as `dir` (depth first when recursive; a folder's
// contents follow its own entry). True when the list reached `limit`, which ends the
// listing. The folders `enters` refuses are listed but never entered.
using EntersFolder = std::function<bool(const std::filesystem::path&)>;
Result<bool> list_dir_into(const path_confinement::UniqueFd& dir, const std::filesystem::path& folder, bool recursive,
                           std::uint64_t limit, std::vector<FsEntry>& entries, const EntersFolder& enters = {});
// The same for `folder` by its path.
Result<bool> list_dir_into(const std::filesystem::path& folder, bool recursive, std::uint64_t limit,
                           std::vector<FsEntry>& entries,
                           const std::optional<std::filesystem::path>& barred = std::nullopt);

struct GlobWalkState {
  GlobPattern glob;
  bool absolute = false;  // match full paths rather than paths relative to the walked root
  std::uint64_t limit = 0;
  std::optional<std::filesystem::path> shielded;  // its ".scratch" is not entered
  // What a root above them does not enter (shields.hpp), by the path below the walked root
  // and by the same below `real_root`, where that root really is.
  ReadBarrier barrier;
  std::filesystem::path real_root;
  std::vector<FsEntry> matches;
  std::set<std::string> matched;  // normalised paths already in `matches`
};

// Walks `folder` below `root`, collecting matches; true when the match limit was reached.
Result<bool> walk_glob_matches(const std::filesystem::path& root, const std::filesystem::path& folder,
                               GlobWalkState& state);

// [{"kind": ..., "path": ...}, ...] with paths in their output form.
nlohmann::json entries_to_json(const std::vector<FsEntry>& entries);

}  // namespace vexa::assistant::tools
