#pragma once
// The schedule commands: set, pause, preview and run a workspace's schedule now, and
// pause every schedule at once.
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

rt::Task<CommandOutcome> workspace_set_schedule(CommandCall& c);
rt::Task<CommandOutcome> workspace_set_schedule_paused(CommandCall& c);
rt::Task<CommandOutcome> workspace_preview_schedule(CommandCall& c);
rt::Task<CommandOutcome> set_scheduler_paused(CommandCall& c);
rt::Task<CommandOutcome> workspace_run_now(CommandCall& c);

}  // namespace vexa::commands
