#include "workspace_index/resolve.hpp"

#include "config/paths.hpp"

namespace vexa {

Result<std::filesystem::path> resolve_workspace_directory(const config::AppConfig& config,
                                                          const std::optional<std::string>& requested) {
  auto dirs = config::collect_workspace_dirs(config.workspace_dirs);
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
