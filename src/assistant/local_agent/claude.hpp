#pragma once
// A turn through Claude Code in print mode with stream-json output (and input, so that
// messages typed during the run reach the live process).
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/local_agent/turn.hpp"
#include "assistant/providers/cli_events.hpp"

namespace vexa::assistant::local_agent {

class CliChild;

struct ClaudeBlockSlot {
  enum class Kind { Text, Thinking, ToolUse };
  Kind kind = Kind::Text;
  std::size_t position = 0;  // text and thinking: the part's index
  std::string tool_id, tool_name, input_json;
};

// One assistant message segment of the stream.
struct ClaudeStreamState {
  std::vector<records::ContentPart> content_parts;
  std::optional<std::chrono::steady_clock::time_point> last_update_emitted_at;
  std::map<std::uint64_t, ClaudeBlockSlot> blocks;
  std::set<std::string> registered_tool_ids;
  std::set<std::string> open_tool_ids;
  std::map<std::string, nlohmann::json> early_results;
};

// Usage of a turn: the live usage of the reply in progress (each stream report replaces
// it) and the sum of the replies that ended with a result, so nothing counts twice.
struct ClaudeUsage {
  std::optional<records::RunUsage> finished;
  std::optional<records::RunUsage> reply;
  void stream_report(records::RunUsage u) { reply = u; }
  void result_report(const std::optional<records::RunUsage>& u);
  std::optional<records::RunUsage> total() const;
};

struct ClaudeTurnState {
  CliTurn& turn;
  records::AssistantMessage message;
  ClaudeStreamState stream;
  ClaudeUsage usage;
  std::optional<providers::CliFailure> failure;  // of the turn so far (note_cli_failure)
};

// One parsed stream-json event, with what the shared reader said of it; an error (a row
// not stored) ends the turn.
Task<Status> handle_claude_stream_event(ClaudeTurnState& state, const nlohmann::json& event,
                                        const providers::CliOutputEvent& said);

struct DeliveryFlags {
  bool interrupted = false;
  bool delivered = false;
};
// Writes the session's pending messages (of this connection) to the live process, after
// an interrupt request when a reply is in progress, and marks them delivered to the run.
// A message edited while it was written is not marked: its new text goes on the next call.
// Messages written but not yet marked are kept in `unmarked` and marked again on the next call.
Task<DeliveryFlags> deliver_queued_messages_to_claude(CliTurn& turn, CliChild& child, bool in_progress,
                                                      std::vector<records::AssistantMessage>& unmarked);
// Marks messages that reached the process but were not marked yet (those edited since stay
// queued); true when none are left.
Task<bool> mark_delivered_again(CliTurn& turn, std::vector<records::AssistantMessage>& unmarked);

struct ClaudeAttempt {
  std::filesystem::path mcp_config;
  std::string session_id;
  bool fresh_session = true;
};
Task<CliTurnOutcome> run_claude_code_turn(CliTurn& turn, const ClaudeAttempt& attempt);

// VEXA_DISABLE_MIDRUN_INPUT, read once.
bool claude_mid_run_input_enabled();

}  // namespace vexa::assistant::local_agent
