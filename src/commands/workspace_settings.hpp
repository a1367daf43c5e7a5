#pragma once
// The workspace settings commands: title, star, opened time, provider, manager agent.
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

rt::Task<CommandOutcome> workspace_set_title(CommandCall& c);
rt::Task<CommandOutcome> workspace_set_starred(CommandCall& c);
rt::Task<CommandOutcome> workspace_mark_opened(CommandCall& c);
rt::Task<CommandOutcome> workspace_set_provider(CommandCall& c);
rt::Task<CommandOutcome> workspace_set_default_agent(CommandCall& c);

}  // namespace vexa::commands
