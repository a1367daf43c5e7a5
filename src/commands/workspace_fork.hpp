#pragma once
// The fork and the deletion of a workspace (the workspace service's, workspace/lifecycle.hpp).
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

rt::Task<CommandOutcome> workspace_fork(CommandCall& c);
rt::Task<CommandOutcome> workspace_delete(CommandCall& c);

}  // namespace vexa::commands
