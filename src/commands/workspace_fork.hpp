#pragma once
// A new workspace made from an existing one (files, memory, agents under new ids, a note
// for its agents; a database of its own), and the removal of a workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::commands {

// Copies the source folder into the destination (both existing folders): links are never
// followed or copied, and of the source's `.vexa` folder its configuration, database files
// and image store stay behind.
Status copy_workspace_tree(const std::filesystem::path& source_root, const std::filesystem::path& destination_root);
// Writes `fork.md` into the new workspace's memory folder.
Status write_fork_context(const std::filesystem::path& new_root, std::string_view source_id,
                          std::string_view source_title, std::string_view new_id,
                          const std::optional<std::string>& prompt);

rt::Task<CommandOutcome> workspace_fork(CommandCall& c);
rt::Task<CommandOutcome> workspace_delete(CommandCall& c);

}  // namespace vexa::commands
