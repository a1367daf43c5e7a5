#pragma once
// A fork's copy of its source workspace and the note it leaves in the new one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vexa::commands {

// Copies the source folder into the destination (both existing folders): links are never
// followed or copied, and of the source's `.vexa` folder its configuration, database files
// and image store stay behind.
Status copy_workspace_tree(const std::filesystem::path& source_root, const std::filesystem::path& destination_root);
// Writes `fork.md` into the new workspace's memory folder.
Status write_fork_context(const std::filesystem::path& new_root, std::string_view source_id,
                          std::string_view source_title, std::string_view new_id,
                          const std::optional<std::string>& prompt);

}  // namespace vexa::commands
