#pragma once
// What one JSON line of a CLI agent's output says, read alike by the agent's turn and by
// the one-shot summariser: reply text, the final result, a failure, the agent's session.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/cli.hpp"
#include "util/error.hpp"

namespace vexa::assistant::providers {

// A failure the agent reported: in its own words when it gave any. `stream` marks an
// "error" event, as against the end of a run (Claude Code's failed result, Codex's
// turn.failed); `kind` is what the words say (RateLimited for a usage limit).
struct CliFailure {
  std::optional<std::string> words;
  bool stream = false;
  ErrorKind kind = ErrorKind::Other;

  std::string text_or(std::string_view fallback) const { return words ? *words : std::string(fallback); }
};

struct CliOutputEvent {
  std::string type;  // the event's "type", empty when it has none
  // Reply text: Claude Code's text delta, Codex's completed agent message, OpenCode's text part.
  std::optional<std::string> text;
  // Claude Code's result of a reply that did not fail.
  std::optional<std::string> result;
  std::optional<CliFailure> failure;
  // Codex's thread.started, OpenCode's sessionID on any event.
  std::optional<std::string> session_id;
  // The agent's turn ended well (Claude Code's result that is no error, Codex's
  // turn.completed): the turn's end decides its outcome, so an "error" event before it was
  // one the agent outlived (a stream it retried), not the turn's failure.
  bool completed = false;
};

// The failure of a turn so far, as its events go by: an "error" event's until the turn ends
// well, an end's that failed for good. None when the turn has not failed.
void note_cli_failure(const CliOutputEvent& said, std::optional<CliFailure>& failure);

CliOutputEvent read_cli_event(CliKind kind, const nlohmann::json& event);

// The text of a Codex agent_message item; none for other items or one without text.
std::optional<std::string> codex_agent_message_text(const nlohmann::json& item);

// A JSON error value as text: a string gives itself; else data.message, message, name;
// else the compact JSON.
std::string cli_error_text(const nlohmann::json& value);

// The events of a whole output, one JSON value a line; blank lines are skipped.
Result<std::vector<nlohmann::json>> split_cli_output_lines(std::string_view output);

}  // namespace vexa::assistant::providers
