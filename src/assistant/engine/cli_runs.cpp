/*
 * Passes a CLI agent's turn on to local_agent and hands back its outcome unchanged.
 */
#include "assistant/engine/cli_runs.hpp"

#include "assistant/local_agent/dispatch.hpp"

namespace vexa::assistant {

boost::asio::awaitable<RunOutcome> run_cli_agent_turn(RunContext& ctx, const AssistantRunRequest& request) {
  co_return co_await local_agent::run_cli_agent_turn(ctx, request);
}

}  // namespace vexa::assistant
