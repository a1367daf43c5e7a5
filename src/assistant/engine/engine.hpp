#pragma once
// One run of a session on one provider connection, from its queued row to its end: the
// entry point of the session commands, the agent runner and the task executor.
#include <boost/asio/awaitable.hpp>

#include "assistant/engine/run/run_context.hpp"

namespace vexa::assistant {

// Runs the queued run to its end, storing and announcing every step. Whatever happens once
// the run exists, its row ends in a finished status (completed, completed with warnings,
// failed or cancelled), so its session is never left busy; a failure is also the result.
// Awaited by the caller to the end; starts no tasks of its own. Cancelling the token ends
// the run promptly, whatever it waits for.
boost::asio::awaitable<RunOutcome> execute_assistant_run(RunContext context, AssistantRunRequest request);

}  // namespace vexa::assistant
