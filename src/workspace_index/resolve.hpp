#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "util/result.hpp"

namespace vexa {

// The workspace directory for a new workspace: the requested one when it is configured,
// else the only configured one; refused when that entry is not a folder (workspace_dir_of).
Result<std::filesystem::path> resolve_workspace_directory(const config::AppConfig& config,
                                                          const std::optional<std::string>& requested);

}  // namespace vexa
