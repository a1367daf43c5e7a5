#pragma once
// Workspace folders the registry does not register: forks being built (and left by an
// interrupted run).
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "workspace_index/registry.hpp"

namespace vexa {

// Where a fork of new id `id` is built before it is moved to `workspace_dir / id`: a hidden
// name the scan never registers, and removes as an interrupted fork's.
std::filesystem::path fork_staging_path(const std::filesystem::path& workspace_dir, std::string_view id);
bool is_fork_staging_name(std::string_view name);

}  // namespace vexa
