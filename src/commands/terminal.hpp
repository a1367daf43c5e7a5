#pragma once
// The embedded terminal's commands: open a shell on a pty whose output travels on the
// caller's channel, write to it, resize it, close it.
#include <filesystem>
#include <optional>
#include <string>

#include "app/command.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}

namespace vexa::commands {

CommandOutcome terminal_open(CommandCall& c);
CommandOutcome terminal_write(CommandCall& c);
CommandOutcome terminal_resize(CommandCall& c);
CommandOutcome terminal_close(CommandCall& c);

// Where a new terminal starts: `cwd` trimmed when it is not blank, else the workspace's
// root folder when it is registered, else the home folder, else "/". Not tested for
// existence.
std::filesystem::path terminal_working_dir(const SharedWorkspaceRegistry& registry,
                                           const std::optional<std::string>& cwd,
                                           const std::optional<std::string>& workspace_id);

}  // namespace vexa::commands
