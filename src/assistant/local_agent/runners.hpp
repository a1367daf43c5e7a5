#pragma once
// The Codex exec and OpenCode runners: one attempt each, never finishing the run row.
#include "assistant/local_agent/turn.hpp"

namespace vexa::assistant::local_agent {

Task<CliTurnOutcome> run_codex_exec_turn(CliTurn& turn);
Task<CliTurnOutcome> run_opencode_turn(CliTurn& turn);

}  // namespace vexa::assistant::local_agent
