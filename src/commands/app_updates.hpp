#pragma once
// The update commands: status, check on demand, installation with progress.
#include "app/command.hpp"
#include "util/runtime.hpp"

namespace vexa::commands {

CommandOutcome get_app_update_status(CommandCall& c);
rt::Task<CommandOutcome> check_for_app_update(CommandCall& c);
rt::Task<CommandOutcome> install_app_update(CommandCall& c);

}  // namespace vexa::commands
