#pragma once
// What git runs as: the files whose processes are git itself, for the exemption of an
// approved command made only of git.
#include <filesystem>
#include <vector>

namespace vexa::assistant::tools {

// The `git` found on PATH, and the `git` and the http transport (`git-remote-http`) in git's
// folder of its own programs (which it runs its own commands from), each where it really
// is; none when git is not installed. Asked
// of git once per program found (`git --exec-path`, on no repository).
std::vector<std::filesystem::path> git_programs();

}  // namespace vexa::assistant::tools
