#include "workspace_index/resolve.hpp"

#include "config/paths.hpp"
#include "lib/app_state.hpp"

namespace vexa {

Result<std::filesystem::path> resolve_workspace_directory(AppState& state, const std::optional<std::string>& requested) {
  auto dirs = config::collect_workspace_dirs(state.config->snapshot().workspace_dirs);
  if (requested) {
    auto want = config::expand_home_path(*requested);
    for (const auto& d : dirs)
      if (config::same_path(d, want)) return want;
    return fail("Workspace directory is not configured: " + want.string());
  }
  if (dirs.size() == 1) return dirs.front();
  return fail("Workspace directory must be selected.");
}

}  // namespace vexa
