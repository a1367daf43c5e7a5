#pragma once
// The list of workspaces the rail shows, newest first: each registered workspace with its
// schedule and the figures of its database (kept from the last read until the database is
// written to), then the folders that could not be opened, marked.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/task.hpp"
#include "workspace/records.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}

namespace vexa::workspace {

// Seconds until the next scheduled run, by agent id (read from the caller's scheduler).
using NextRunsByAgent = std::map<std::string, std::uint64_t, std::less<>>;

// A workspace whose database cannot be read is listed without its figures; one whose folder
// holds another workspace, or whose configuration cannot be read, is listed as broken.
rt::Task<std::vector<WorkspaceListItem>> list_workspaces(std::shared_ptr<SharedWorkspaceRegistry> registry,
                                                         NextRunsByAgent next_runs);

}  // namespace vexa::workspace
