#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace vexa {

struct AppState;

// The workspace directory for a new workspace: the requested one when it is configured,
// else the only configured one.
Result<std::filesystem::path> resolve_workspace_directory(AppState& state, const std::optional<std::string>& requested);

}  // namespace vexa
