#pragma once
// The user's decision on a path-grant request: checked against the request (it may only
// narrow the path and lower the access), an "always" grant written into the agent's
// configuration, then handed to the waiting tool call.
#include <string_view>

#include "app/command.hpp"
#include "assistant/decisions/decisions.hpp"
#include "assistant/decisions/permission_records.hpp"
#include "util/runtime.hpp"

namespace vexa::commands {

// The decision with its path in normal form (no "." or ".." parts, no trailing slash),
// or why it may not be given for this request.
Result<assistant::decisions::PathGrantDecision> validate_path_grant_approval(
    const assistant::decisions::PathGrantRequest& request, assistant::decisions::PathGrantDecision decision);

Status persist_path_grant_always(AppState& state, std::string_view workspace_id, std::string_view agent_id,
                                 const std::string& path, config::FilesystemPathAccess access,
                                 const std::string& reason);

rt::Task<CommandOutcome> submit_path_grant_decision(CommandCall& c);

}  // namespace vexa::commands
