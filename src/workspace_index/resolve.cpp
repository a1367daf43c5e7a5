/*
 * Picks the configured directory in which a new workspace goes, refusing a request that matches no
 * entry, and a missing request unless exactly one entry is configured.
 */
#include "workspace_index/resolve.hpp"

#include "config/paths.hpp"

namespace vexa {

Result<std::filesystem::path> resolve_workspace_directory(const config::AppConfig& config,
                                                          const std::optional<std::string>& requested) {
  const auto& entries = config.workspace_dirs;
  if (requested) {
    auto want = config::expand_home_path(*requested);
    for (const auto& e : entries)
      if (config::same_path(config::expand_home_path(e), want)) {
        // The entry is checked as configured, but the answer keeps the requested spelling, home
        // expanded.
        if (auto dir = config::workspace_dir_of(e); !dir) return dir;
        return want;
      }
    return fail(ErrorKind::Other, "Workspace directory is not configured: " + want.string());
  }
  if (entries.size() == 1) return config::workspace_dir_of(entries.front());
  return fail(ErrorKind::Other, "Workspace directory must be selected.");
}

}  // namespace vexa
