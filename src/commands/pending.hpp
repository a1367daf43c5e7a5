/*
 * The declarations share one signature, the call taken by reference and a task returned, which is
 * also that of finished asynchronous commands, so a body can be supplied without changing how the
 * command is called.
 */
#pragma once
// Placeholders of the commands whose bodies are not built yet.
#include "lib/dispatcher.hpp"
#include "util/task.hpp"

namespace vexa::commands::pending {

rt::Task<CommandOutcome> workspace_acknowledge_task(CommandCall& c);
rt::Task<CommandOutcome> workspace_agent_default_execution(CommandCall& c);
rt::Task<CommandOutcome> workspace_create_agent(CommandCall& c);
rt::Task<CommandOutcome> workspace_delete(CommandCall& c);
rt::Task<CommandOutcome> workspace_delete_agent(CommandCall& c);
rt::Task<CommandOutcome> workspace_fork(CommandCall& c);
rt::Task<CommandOutcome> workspace_get_agent(CommandCall& c);
rt::Task<CommandOutcome> workspace_list_agents(CommandCall& c);
rt::Task<CommandOutcome> workspace_set_agent_enabled(CommandCall& c);
rt::Task<CommandOutcome> workspace_update_agent(CommandCall& c);

}  // namespace vexa::commands::pending
