#pragma once
// Workspace folders the registry does not register: forks being built (and left by an
// interrupted run), deleted workspaces' folders on their way out, and folders whose
// configuration cannot be read or is another's.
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
// Where a deleted workspace's folder `root` is moved before it is removed: beside it, under a
// hidden name the scan never registers, and removes when a removal left some of it.
std::filesystem::path deleted_workspace_path(const std::filesystem::path& root);
bool is_deleted_workspace_name(std::string_view name);

// The folders the scan left out because their configuration could not be read, or names
// another id than the folder's (the folder name is the workspace id), in scan order; and
// the one of `id`. Listed, never opened.
std::vector<WorkspaceIssue> unopened_workspaces(const SharedWorkspaceRegistry& r);
std::optional<WorkspaceIssue> find_unopened_workspace(const SharedWorkspaceRegistry& r, std::string_view id);
// A registered workspace whose folder was last found holding another workspace.
std::optional<WorkspaceIssue> misplaced_workspace(const SharedWorkspaceRegistry& r, std::string_view id);

}  // namespace vexa
