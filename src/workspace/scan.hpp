#pragma once
// Bounded walks of a workspace folder: the file entries of a folder (memories), the
// artifact figures of the whole tree, and their order. Links are never followed.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/records.hpp"
#include "util/result.hpp"

namespace vexa::workspace {

using WorkspaceFileEntry = WorkspaceArtifact;

inline constexpr std::size_t ARTIFACT_WALK_LIMIT = 25'000;
inline constexpr std::size_t WORKSPACE_WALK_MAX_ENTRIES = 500;

// "canvas", "dashboard", "markdown", "html", "json", "external" or "text".
std::string file_viewer_kind(const std::filesystem::path& path);

// The entry of a regular file under `base`; none for folders, links, unreadable entries
// and paths outside `base`.
std::optional<WorkspaceFileEntry> build_workspace_file_entry(const std::filesystem::path& base,
                                                             const std::filesystem::path& path);
// Appends the files below `folder`, depth first in listing order, until `out` holds 500.
Status walk_workspace_dir(const std::filesystem::path& folder, const std::filesystem::path& base,
                          std::vector<WorkspaceFileEntry>& out, bool skip_protected);

// With a time before without, newest first, then by path in byte order; stable.
void sort_workspace_artifacts(std::vector<WorkspaceFileEntry>& entries);
// Directories first, then names compared case-insensitively (full Unicode upper-casing);
// stable, so names equal but for case keep the listing's order.
void sort_dir_entries(std::vector<WorkspaceDirEntry>& entries);
// A last-write time in Unix ms; none before 1970.
std::optional<std::int64_t> mtime_ms(const struct stat& st);

struct ArtifactSummary {
  std::int64_t count = 0;
  std::int64_t latest_modified_at = 0;  // Unix ms, 0 when nothing was seen
  bool capped = false;
};
// Counts the files of the tree, skipping protected folders and links, up to 25,000 visits.
ArtifactSummary summarize_workspace_artifacts(const std::filesystem::path& root);

}  // namespace vexa::workspace
