#pragma once
// Path containment: lexical, and by real (symlink-resolved) location.
#include <filesystem>

#include "util/result.hpp"

namespace vexa {

// "." dropped, ".." removes the name before it (nothing at the root or the start),
// repeated and trailing separators dropped. No disk access.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& p);
// Whether `p` begins with `prefix`, component by component.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);
// For a path already inside the root lexically: refused with "Path {path} is outside the
// workspace root" when its deepest existing ancestor resolves outside the root's real
// location.
Status confine_to_real_root(const std::filesystem::path& root, const std::filesystem::path& normalized);

}  // namespace vexa
