#pragma once
// The skill source commands (add, refresh, enable, delete) and the skill catalog views.
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

rt::Task<CommandOutcome> skill_source_add(CommandCall& c);
rt::Task<CommandOutcome> skill_source_refresh(CommandCall& c);
CommandOutcome skill_source_set_enabled(CommandCall& c);
rt::Task<CommandOutcome> skill_source_delete(CommandCall& c);
CommandOutcome skill_sources_list(CommandCall& c);
CommandOutcome skills_catalog(CommandCall& c);
CommandOutcome skills_list(CommandCall& c);

}  // namespace vexa::commands
