#pragma once
// The driver of a run on a CLI connection, begun by the engine: the turn's set-up,
// automatic compaction, the MCP binding, the protocol's runner with one retry after a lost
// CLI session and the run's context-limit recovery, and its ending, all through the run's
// lifecycle (`engine/run/lifecycle.hpp`).
#include <boost/asio/awaitable.hpp>

#include "assistant/engine/run/lifecycle.hpp"

namespace vexa::assistant::local_agent {

boost::asio::awaitable<RunOutcome> drive_cli_run(RunLife& life);

}  // namespace vexa::assistant::local_agent
