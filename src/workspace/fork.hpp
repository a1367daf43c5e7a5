#pragma once
// A fork's copy of its source workspace, the note it leaves in the new one, and the new
// folder built aside and moved into place whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/workspace_config.hpp"
#include "util/result.hpp"

namespace vexa::workspace {

// Copies the source folder into the destination (both existing folders): links are never
// followed or copied, and of the source's `.vexa` folder its configuration, database files
// and image store stay behind.
Status copy_workspace_tree(const std::filesystem::path& source_root, const std::filesystem::path& destination_root);
// Writes `fork.md` into the new workspace's memory folder.
Status write_fork_context(const std::filesystem::path& new_root, std::string_view source_id,
                          std::string_view source_title, std::string_view new_id,
                          const std::optional<std::string>& prompt);

// Builds the new workspace at `staging` (its memory folder, `cfg`, the copy of
// `source_root`, the note), then renames it to `root`, never replacing; a failed build
// is removed.
Status build_fork_folder(const std::filesystem::path& source_root, const std::filesystem::path& staging,
                         const std::filesystem::path& root, const config::WorkspaceConfig& cfg,
                         std::string_view source_id, std::string_view source_title,
                         const std::optional<std::string>& prompt);
// Takes a fork placed at `root` back to `staging` and removes it there.
void withdraw_fork_folder(const std::filesystem::path& root, const std::filesystem::path& staging);

}  // namespace vexa::workspace
