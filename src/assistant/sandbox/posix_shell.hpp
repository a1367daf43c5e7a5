#pragma once
// The POSIX shell that runs the agents' commands.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vexa::assistant::sandbox {

extern const std::string kNoPosixShellMessage;

// [shell, "-lc", command]: `VEXA_POSIX_SHELL` when it names an existing regular file,
// else "bash" when it is on the PATH, else the no-shell message.
Result<std::vector<std::string>> find_posix_shell(std::string command);

}  // namespace vexa::assistant::sandbox
