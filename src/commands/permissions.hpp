#pragma once
// The user's decision on a shell-permission request, and "always" decisions written into
// the agent's configuration.
#include <span>
#include <string_view>

#include "app/command.hpp"
#include "assistant/decisions/decisions.hpp"
#include "util/runtime.hpp"

namespace vexa::commands {

// Appends the trimmed prefixes of "allowAlways" / "denyAlways" decisions to the agent's
// allowed / blocked prefixes (once each). Loads and saves nothing when there is none.
Status persist_segment_decisions_always(AppState& state, std::string_view workspace_id, std::string_view agent_id,
                                        std::span<const assistant::decisions::SegmentDecision> decisions);

rt::Task<CommandOutcome> submit_permission_decision(CommandCall& c);

}  // namespace vexa::commands
