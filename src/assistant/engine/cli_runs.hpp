#pragma once
// Runs on an external CLI agent (Claude Code, Codex, OpenCode): handed over whole by the
// engine, with their own run-row updates and events.
#include <boost/asio/awaitable.hpp>

#include "assistant/engine/engine.hpp"

namespace vexa::assistant {

// Whatever happens once the run is running, it ends finished (completed, with warnings,
// cancelled or failed), so its session is never left busy.
boost::asio::awaitable<RunOutcome> run_cli_agent_turn(RunContext& ctx, const AssistantRunRequest& request);

}  // namespace vexa::assistant
