#pragma once
// Whole folder trees: their removal at any depth, and the depth bound of the walks that
// read or copy them.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace vexa {

// Removes the entry `name` of the open folder `dir_fd` and, for a folder, everything below
// it: links are removed, never followed. Any depth, with two descriptors and time linear in
// the tree. Answers 0, or the errno of the first failure (ESTALE when a folder being
// emptied was moved away meanwhile).
int remove_tree_at(int dir_fd, const char* name);
// The same for a path; a missing one is fine.
Status remove_tree(const std::filesystem::path& path);

// How deep folders may nest below the folder a walk starts from. Walks that copy or list for
// a caller fail past it with `too_deep_text`; the views the page and the agents' context
// draw from the tree stop descending there.
inline constexpr int kMaxTreeDepth = 256;
// "folders nest deeper than 256 levels"
std::string too_deep_text();

}  // namespace vexa
