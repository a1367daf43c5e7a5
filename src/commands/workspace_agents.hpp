#pragma once
// The agents of a workspace as the page edits them, the agent list, and the user's
// acknowledgement of a delegated task.
#include "app/command.hpp"
#include "workspace/records.hpp"
#include "config/app_config.hpp"
#include "config/workspace_config.hpp"
#include "util/task.hpp"

namespace vexa::commands {

workspace::WorkspaceAgentView build_workspace_agent_view(const config::WorkspaceConfig& cfg,
                                                         const config::WorkspaceAgent& agent,
                                                         const config::AppConfig& app);

rt::Task<CommandOutcome> workspace_agent_default_execution(CommandCall& c);
rt::Task<CommandOutcome> workspace_create_agent(CommandCall& c);
rt::Task<CommandOutcome> workspace_get_agent(CommandCall& c);
rt::Task<CommandOutcome> workspace_update_agent(CommandCall& c);
rt::Task<CommandOutcome> workspace_set_agent_enabled(CommandCall& c);
rt::Task<CommandOutcome> workspace_delete_agent(CommandCall& c);
rt::Task<CommandOutcome> workspace_list_agents(CommandCall& c);
rt::Task<CommandOutcome> workspace_acknowledge_task(CommandCall& c);

}  // namespace vexa::commands
