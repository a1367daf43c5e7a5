#pragma once
// The small readers of what the CLI agents print (usage, tool names and payloads, error
// texts), the two error classifiers, the content-list helpers and the stderr tail.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "util/error.hpp"

namespace vexa::assistant::local_agent {

enum class CliProtocol : std::uint8_t { ClaudeCode = 0, Codex = 1, OpenCode = 2 };

std::optional<CliProtocol> parse_cli_protocol(std::string_view id);
std::string_view protocol_id(CliProtocol p);
// "Claude Code", "Codex", "OpenCode".
std::string_view display_name(CliProtocol p);

// What one runner attempt ended with; the runners never finish the run row.
struct CliTurnOutcome {
  enum class Kind { Completed, Cancelled, Failed };
  Kind kind = Kind::Completed;
  std::optional<records::RunUsage> usage;
  std::string error;  // Failed only
  // Failed only: what the agent's words say (providers::error_kind_of_text), or the kind
  // of our own refusal.
  ErrorKind error_kind = ErrorKind::Other;

  static CliTurnOutcome completed(std::optional<records::RunUsage> u) { return {Kind::Completed, u, {}}; }
  static CliTurnOutcome cancelled(std::optional<records::RunUsage> u) { return {Kind::Cancelled, u, {}}; }
  // A failure in the agent's words.
  static CliTurnOutcome failed(std::string e, std::optional<records::RunUsage> u = std::nullopt);
  // A failure of ours, of a known kind.
  static CliTurnOutcome failed_with(ErrorKind kind, std::string e) {
    return {Kind::Failed, std::nullopt, std::move(e), kind};
  }
};

// A member of an object that is a string (json::member finds any member).
std::optional<std::string> json_string(const nlohmann::json& v, std::string_view key);

// Usage readers: a counter is taken only from a non-negative JSON integer; the total is the
// sum of the counters present. None when the object is absent.
std::optional<records::RunUsage> parse_claude_usage(const nlohmann::json* usage);
std::optional<records::RunUsage> parse_codex_exec_usage(const nlohmann::json* usage);
std::optional<records::RunUsage> parse_opencode_usage(const nlohmann::json* part);  // reads part.tokens
// A member ("total" or "last") of the token usage of "thread/tokenUsage/updated", whose own
// total is kept when present; none without any counter.
std::optional<records::RunUsage> parse_codex_token_usage(const nlohmann::json& token_usage, std::string_view member);
// Field-wise sum; a field absent on both sides stays absent.
records::RunUsage add_usage(const std::optional<records::RunUsage>& a, const records::RunUsage& b);
// Field-wise `a` less `b`, never below zero; a field absent from `a` stays absent.
records::RunUsage subtract_usage(const records::RunUsage& a, const records::RunUsage& b);

bool is_cli_missing_session_error(CliProtocol p, std::string_view text);

std::string opencode_tool_name(const nlohmann::json& part);
nlohmann::json opencode_tool_input(const nlohmann::json& part);
nlohmann::json opencode_tool_output(const nlohmann::json& part);
std::optional<std::string> tool_result_content_text(const nlohmann::json& content);
// The parts with every tool_use name passed through mcp::strip_self_tool_prefix: the history sent to
// an HTTP model names the tools as they are offered to it.
std::vector<records::ContentPart> strip_local_mcp_prefix(const std::vector<records::ContentPart>& parts);

void append_text_to_last_part(std::vector<records::ContentPart>& parts, std::string_view text);
bool last_text_part_ends_with(const std::vector<records::ContentPart>& parts, std::string_view suffix);
// Joins the last text part with a blank line unless it is empty or ends with a line feed.
void append_text_block(std::vector<records::ContentPart>& parts, std::string_view text);

// The most recent stderr lines of one child, shared with its reader task.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 20;
  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The text, then "\n--- stderr ---\n" and the kept lines when there are any.
std::string append_cli_stderr_tail(std::string text, const StderrTail& tail);

// Switches read once per process: on when set to valid text other than blanks, "0" or
// "false".
bool env_switch_on(const char* name);
// VEXA_LOG_CLI_STREAM: the raw line at info level under vexa::cli_stream.
void log_cli_stream_line(std::string_view provider, std::string_view run_id, std::string_view raw);

}  // namespace vexa::assistant::local_agent
