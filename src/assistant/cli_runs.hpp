#pragma once
// Runs on an external CLI agent (Claude Code, Codex, OpenCode): handed over whole by the
// engine, with their own run-row updates and events.
#include <boost/asio/awaitable.hpp>

#include "assistant/engine.hpp"

namespace vexa::assistant {

// Not built yet: the run is failed with "CLI agent runs are not available yet", which is
// also the result, so the session does not stay busy.
boost::asio::awaitable<RunOutcome> run_cli_agent_turn(RunContext& ctx, const AssistantRunRequest& request);

}  // namespace vexa::assistant
