/*
 * Picks the shell for an agent's command and builds the argument list that starts it, with the
 * command as one argument that needs no further quoting.
 */
#include "assistant/sandbox/posix_shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.hpp"

namespace vexa::assistant::sandbox {

const std::string kNoPosixShellMessage =
    "No POSIX shell found, so shell commands cannot run. Install bash with your distribution's package manager "
    "\u2014 then restart VEXA. Advanced: set the VEXA_POSIX_SHELL environment variable to a bash path.";

Result<std::vector<std::string>> find_posix_shell(std::string command) {
  // An empty variable counts as unset, and a value that is no regular file falls through to bash
  // without an error; the error code keeps the check from throwing.
  if (const char* configured = std::getenv("VEXA_POSIX_SHELL"); configured && *configured) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(configured, ec))
      return std::vector<std::string>{configured, "-lc", std::move(command)};
  }
  // The bare name: the child's PATH lookup finds the same file when it starts.
  if (platform::find_program("bash")) return std::vector<std::string>{"bash", "-lc", std::move(command)};
  return fail(ErrorKind::Other, kNoPosixShellMessage);
}

}  // namespace vexa::assistant::sandbox
