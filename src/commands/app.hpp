#pragma once
// Application-wide synchronous commands: version, templates, scheduler flag, time zone.
#include "app/command.hpp"

namespace vexa::commands {

CommandOutcome app_version_detail(CommandCall& c);
CommandOutcome agent_templates_list(CommandCall& c);
CommandOutcome get_scheduler_paused(CommandCall& c);
CommandOutcome workspace_host_timezone(CommandCall& c);

}  // namespace vexa::commands

namespace vexa::commands {
CommandOutcome get_system_apps_settings(CommandCall& c);
CommandOutcome set_system_apps_settings(CommandCall& c);
}  // namespace vexa::commands
