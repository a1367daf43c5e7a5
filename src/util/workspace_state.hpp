#pragma once
// A workspace's own folder, <root>/.vexa, and what the app keeps below it (configuration,
// database, memory, images). The folder must be a real folder of the workspace, never a
// link, and everything below it must stay inside the workspace by real location: a link
// planted there would otherwise carry the app's writes to another folder.
#include <sys/types.h>

#include <filesystem>

#include "util/path_confinement.hpp"
#include "util/result.hpp"

namespace vexa {

std::filesystem::path workspace_state_dir(const std::filesystem::path& root);  // <root>/.vexa

// <root>/.vexa/<sub> opened (`sub` may be empty); with `create`, missing folders on the way
// are made with `mode`. Refused with a text naming the path.
Result<path_confinement::UniqueFd> open_workspace_state_dir(const std::filesystem::path& root,
                                                            const std::filesystem::path& sub = {}, bool create = false,
                                                            mode_t mode = 0700);
// Makes <root>/.vexa/memory/journal (0700) with what is missing on the way, the root
// folder included: the agents' durable memory.
Status ensure_workspace_memory_dirs(const std::filesystem::path& root);
// <root>/.vexa/<rel> opened for reading.
Result<path_confinement::UniqueFd> open_workspace_state_file(const std::filesystem::path& root,
                                                             const std::filesystem::path& rel);
// The real location of <root>/.vexa/<rel> when it stays inside the workspace.
Result<std::filesystem::path> confine_workspace_state_path(const std::filesystem::path& root,
                                                           const std::filesystem::path& rel);

}  // namespace vexa
