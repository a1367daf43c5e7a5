#pragma once
// The common front of the workspace commands: a requested workspace id becomes a
// registered workspace with its scope and root folder, the agents' memory folder is
// prepared, and workspace-relative paths are accepted only inside the root, by their
// real (symlink-resolved) location as well as lexically.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "config/workspace_config.hpp"
#include "util/path_confinement.hpp"
#include "util/result.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}

namespace vexa::workspace {

// Top-level names file operations refuse and listings and searches skip (byte for byte).
inline constexpr std::array<std::string_view, 13> PROTECTED_WORKSPACE_NAMES = {
    ".git",   ".npm",   "dist",   "venv",    ".vexa",       ".venv",       "build",
    ".cache", ".cargo", "target", ".rustup", "__pycache__", "node_modules"};

bool is_protected_name(std::string_view name);

// What a workspace offers a session: its default agent's settings and its root folder.
// Owns copies; later edits of the configuration do not reach it.
struct WorkspaceScope {
  std::string workspace_id;
  std::string kind = "general";
  std::string title;
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> disabled_mcp_server_ids;
  config::ExecutionCapabilityConfig execution;
  std::vector<std::string> tool_scopes;
  std::optional<std::filesystem::path> root_path;
  std::optional<std::string> agent_name;
};

struct LoadedWorkspaceConfig {
  std::filesystem::path root;
  config::WorkspaceConfig config;
};

// A blank or missing id, or "default" when no workspace bears it, selects the first
// workspace in registry order; any other id (trimmed) is returned without a lookup.
Result<std::string> resolve_workspace_id(const SharedWorkspaceRegistry& registry,
                                         const std::optional<std::string>& requested);
// "Workspace not found: {id}", or the load error's text.
Result<LoadedWorkspaceConfig> load_workspace_config_by_id(const SharedWorkspaceRegistry& registry, std::string_view id);
Result<WorkspaceScope> resolve_workspace_root(const SharedWorkspaceRegistry& registry,
                                              const std::optional<std::string>& requested);
// The scope together with the configuration it was built from (one read of the file).
struct ResolvedWorkspace {
  WorkspaceScope scope;
  config::WorkspaceConfig config;
};
Result<ResolvedWorkspace> resolve_workspace(const SharedWorkspaceRegistry& registry,
                                            const std::optional<std::string>& requested);
WorkspaceScope workspace_scope(std::string id, std::filesystem::path root, const config::WorkspaceConfig& cfg);
// The scope's root with the memory folder prepared (the image commands' start).
Result<std::filesystem::path> prepare_workspace_root(const SharedWorkspaceRegistry& registry,
                                                     const std::optional<std::string>& requested);

// Load, change and save under the workspace configuration lock, then the registry entry
// is refreshed from the saved file.
Result<config::WorkspaceConfig> update_workspace_config_by_id(
    SharedWorkspaceRegistry& registry, std::string_view id,
    const std::function<Status(config::WorkspaceConfig&)>& change);

inline constexpr std::string_view kNoFilesystemRoot = "This workspace does not expose a filesystem root";

std::filesystem::path agent_memory_dir(const std::filesystem::path& root);  // <root>/.vexa/memory
// Creates <root>/.vexa/memory/journal with its parents; existing folders are fine.
Status ensure_agent_memory_dirs(const std::filesystem::path& root);

using path_confinement::normalize_path_lexically;
using path_confinement::path_lies_inside;

// An absolute path inside the root (which need not exist). Refused, with
// "Path {path} is outside the workspace root", when it leaves the root lexically or when
// its deepest existing ancestor resolves outside the root's real location.
Result<std::filesystem::path> resolve_workspace_target_path(const std::filesystem::path& root, std::string_view rel);
// The same for an existing regular file ("File not found: {path}", "Not a file: {path}").
Result<std::filesystem::path> resolve_workspace_file(const std::filesystem::path& root, std::string_view rel);
// The real-location half of the checks above, for a path already inside the root lexically
// ("Workspace root not accessible: …" when the root is not there).
Status confine_to_real_root(const std::filesystem::path& root, const std::filesystem::path& normalized);

// Yes when the first component is a protected name or is not a plain name at all.
bool is_protected_workspace_name(std::string_view rel);

// An existing path below the root by real location, canonical; a blank `rel` is the
// root. "Workspace root not accessible: …", "Path not found: …", "Path escapes the
// workspace root.".
Result<std::filesystem::path> resolve_in_workspace_root(const std::filesystem::path& root,
                                                        const std::optional<std::string>& rel);
// The scope's root, refused with "This workspace has no filesystem root." when absent;
// the memory folder is not prepared.
Result<std::filesystem::path> workspace_root_or_error(const SharedWorkspaceRegistry& registry,
                                                      const std::optional<std::string>& requested);

// `path` relative to `root`, "/"-separated.
Result<std::string> relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vexa::workspace
