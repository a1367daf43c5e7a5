#pragma once
// The AI-provider settings: which CLI agents are installed, the chosen one, its models.
#include "app/command.hpp"

namespace vexa::commands {

CommandOutcome get_available_ai_providers(CommandCall& c);
CommandOutcome validate_ai_provider(CommandCall& c);
CommandOutcome get_provider_models(CommandCall& c);
CommandOutcome get_ai_provider(CommandCall& c);
CommandOutcome set_ai_provider(CommandCall& c);
CommandOutcome clear_ai_provider(CommandCall& c);

}  // namespace vexa::commands
