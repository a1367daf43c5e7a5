#pragma once
// One attempt of a session turn on a Codex connection through a `codex app-server` child:
// open or resume the session's Codex thread, run one turn with the prepared input, store
// what the agent produces as it comes, steer messages the user types meanwhile into the
// live turn, and stop the child's whole process group whatever the ending. The caller owns
// the run row: the outcome says how the attempt ended.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/engine.hpp"
#include "assistant/providers/connection.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "util/cancel.hpp"
#include "util/task.hpp"

namespace vexa::assistant::local_agent {

inline constexpr std::size_t kCodexMaxInputChars = 0x100000;

struct CodexTurnOutcome {
  enum class Kind { Completed, Cancelled, Failed } kind = Kind::Failed;
  std::optional<records::RunUsage> usage;
  std::string error;  // Failed
};

// The assistant message a turn writes into; kept across the caller's retries of one turn.
using TurnMessageSlot = std::shared_ptr<std::optional<records::AssistantMessage>>;

struct CodexAppServerTurn {
  records::AssistantSession session;  // its CLI session id is updated in place
  providers::ProviderConnection connection;
  std::string run_id;
  CancellationToken cancel;
  std::string input;          // the turn's input text, built by the caller
  std::string system_prompt;  // becomes the thread's developer instructions
  std::vector<std::string> image_paths;
  std::string mcp_url;    // of the local MCP endpoint
  std::string mcp_token;  // the binding's bearer token
  TurnMessageSlot turn_message = std::make_shared<std::optional<records::AssistantMessage>>();
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(30);
};

rt::Task<CodexTurnOutcome> run_codex_app_server_turn(const RunContext& ctx, CodexAppServerTurn& turn);

}  // namespace vexa::assistant::local_agent
