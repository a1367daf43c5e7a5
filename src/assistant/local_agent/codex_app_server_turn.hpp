#pragma once
// One attempt of a session turn on a Codex connection through a `codex app-server` child:
// open or resume the session's Codex thread, run one turn with the prepared input, store
// what the agent produces as it comes, steer messages the user types meanwhile into the
// live turn, and stop the child's whole process group whatever the ending. The caller owns
// the run row: the outcome says how the attempt ended.
#include <chrono>
#include <string>
#include <vector>

#include "assistant/local_agent/turn.hpp"

namespace vexa::assistant::local_agent {

// What the attempt sends besides the session's own state.
struct CodexAppServerInput {
  std::string input;          // the turn's input text
  std::string system_prompt;  // becomes the thread's developer instructions
  std::vector<std::string> image_paths;
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(30);
};

// The attempt as the dispatcher runs it: input, system prompt and images made for the turn.
Task<CliTurnOutcome> run_codex_app_server_turn(CliTurn& turn);
Task<CliTurnOutcome> run_codex_app_server_turn(CliTurn& turn, CodexAppServerInput in);

}  // namespace vexa::assistant::local_agent
