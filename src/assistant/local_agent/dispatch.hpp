#pragma once
// One run on a CLI connection, whole: set-up, automatic compaction, the MCP binding, the
// runner of the protocol with one retry after a lost CLI session and one after a context
// limit, and the run's end.
#include <boost/asio/awaitable.hpp>

#include "assistant/engine/run/run_context.hpp"

namespace vexa::assistant::local_agent {

boost::asio::awaitable<RunOutcome> run_cli_agent_turn(RunContext& ctx, const AssistantRunRequest& request);

}  // namespace vexa::assistant::local_agent
