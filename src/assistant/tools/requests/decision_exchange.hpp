#pragma once
// The tool side of a decision the user makes: older requests of the run for the same
// thing are superseded, the request is stored and announced, and the call waits without
// a time limit. A request whose channel closes unanswered ends the run: the call then
// never completes and is dropped by the race against the run's cancellation.
#include "assistant/decisions/pending_requests.hpp"
#include "assistant/tools/call/context.hpp"

namespace vexa::assistant::tools {

// Same run and same command text supersede.
rt::Task<decisions::PermissionReply> exchange_permission_request(const decisions::DecisionServices& services,
                                                                 const ToolContext& context,
                                                                 decisions::PermissionRequest request);
// Same run, same path text and same access supersede.
rt::Task<decisions::PathGrantReply> exchange_path_grant_request(const decisions::DecisionServices& services,
                                                                const ToolContext& context,
                                                                decisions::PathGrantRequest request);

}  // namespace vexa::assistant::tools
