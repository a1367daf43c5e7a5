#pragma once
// The lists of shell-permission and path-grant requests waiting for the user, and the
// counts of the agents' questions that wait for an answer.
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

rt::Task<CommandOutcome> list_pending_permission_requests(CommandCall& c);
rt::Task<CommandOutcome> list_pending_permission_counts(CommandCall& c);
rt::Task<CommandOutcome> list_pending_path_grant_requests(CommandCall& c);
rt::Task<CommandOutcome> list_pending_path_grant_counts(CommandCall& c);
CommandOutcome list_pending_ask_user_counts(CommandCall& c);

}  // namespace vexa::commands
