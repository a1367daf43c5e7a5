#pragma once
// Detecting the host's editors and terminals, and opening a workspace path in them.
#include "app/command.hpp"

namespace vexa::commands {

CommandOutcome system_apps_detect(CommandCall& c);
CommandOutcome open_workspace_path(CommandCall& c);

}  // namespace vexa::commands
