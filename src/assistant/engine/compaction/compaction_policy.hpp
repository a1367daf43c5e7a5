#pragma once
// When a history is compacted, which stretch a compaction covers, how that stretch is
// rendered for the summarising model, how a stored compaction shapes the history sent to a
// model, and how context-limit failures are recognised and explained. No storage, no
// network. Lengths are UTF-8 bytes; cut text never splits a character.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/types.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/repository/compactions.hpp"
#include "assistant/tools/params/definition.hpp"

namespace vexa::assistant {

inline constexpr std::size_t kAutoCompactMinMessages = 40;
inline constexpr std::size_t kAutoCompactSizeThreshold = 120'000;
inline constexpr std::size_t kEstimatePerMessage = 16;
inline constexpr std::size_t kToolCallArgumentLimit = 4'000;
inline constexpr std::size_t kToolResultPayloadLimit = 8'000;
inline constexpr std::size_t kRecentMessagesKept = 16;
inline constexpr std::size_t kAutoMinCandidates = 24;
inline constexpr std::size_t kAutoMinWindow = 24;
inline constexpr std::size_t kForcedMinimum = 2;
inline constexpr std::size_t kTranscriptBudget = 96'000;
inline constexpr std::size_t kTranscriptHead = 32'000;
inline constexpr std::size_t kTranscriptTail = 64'000;
inline constexpr std::size_t kHistoryMessageLimit = 6'000;
inline constexpr std::size_t kBriefJsonLimit = 1'200;
inline constexpr std::string_view kTruncatedMarker = "...[truncated]";

// What a run has recorded about compaction when a context-limit failure is reported.
struct ContextCompactionOutcome {
  enum class Kind { NoneRecorded, NothingToCompact, Failed };
  Kind kind = Kind::NoneRecorded;
  std::string error;  // Failed only

  static ContextCompactionOutcome none_recorded() { return {}; }
  static ContextCompactionOutcome nothing_to_compact() { return {Kind::NothingToCompact, {}}; }
  static ContextCompactionOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  bool operator==(const ContextCompactionOutcome&) const = default;
};

struct CompactionWindow {
  std::vector<records::AssistantMessage> messages;  // at least two, in history order
  std::string source_from_message_id;
  std::string source_to_message_id;
};

using repository::is_compaction_summary_message;
using repository::kCompactionSource;

std::string_view message_role_name(records::MessageRole role);

// Compact JSON; at most `limit` bytes kept, then the marker.
std::string limited_json(const nlohmann::json& value, std::size_t limit);

// Text whole, thinking nothing, "[tool call: {name} {args}]", "[tool result: {payload}]",
// "[image]".
std::optional<std::string> render_content_part_text(const records::ContentPart& part, std::size_t tool_call_limit,
                                                    std::size_t tool_result_limit);
std::string render_content_parts_text(std::span<const records::ContentPart> parts, std::size_t tool_call_limit,
                                      std::size_t tool_result_limit);

bool should_auto_compact(std::span<const records::AssistantMessage> history,
                         std::span<const tools::ToolDefinition> tools);

std::string build_compaction_transcript(std::span<const records::AssistantMessage> window);

// Forced: manual and error-recovery compactions.
std::optional<CompactionWindow> select_compaction_window(std::span<const records::AssistantMessage> history,
                                                         bool forced);

// The history a model sees: the summary, then what follows the compacted stretch;
// without a usable compaction, every message that is not a summary.
std::vector<records::AssistantMessage> apply_compaction_to_history(
    std::span<const records::AssistantMessage> messages, const std::optional<records::AssistantCompaction>& latest);

// Whether a failure is one compaction may cure: the provider's context window was exceeded,
// or our own bound on what a turn sends (a Codex turn's input) was passed.
bool calls_for_compaction(ErrorKind kind);
bool calls_for_compaction(const providers::ProviderError& error);

// The display text of a provider error, as the summary request reports it.
std::string describe_provider_error(const providers::ProviderError& error);

// The run's failure text for a context-limit error. `kind` TooLarge is our own bound, whose
// text already says what to do: it stays as it is when nothing was tried that failed.
std::string format_context_limit_failure(std::string_view subject, ErrorKind kind, std::string_view error,
                                         const ContextCompactionOutcome& outcome);

// "compaction-{run}" or "compaction-{session}-{unix ms}".
std::string new_summary_request_run_id(std::string_view session_id, std::optional<std::string_view> run_id);

// The texts of the text parts, joined with "\n".
std::string join_text_parts(std::span<const records::ContentPart> parts);

// As render_content_part_text with JSON limited to 1200 bytes, marker included.
std::optional<std::string> render_content_part_brief(const records::ContentPart& part);

// "{role} message:\n{text}", the text at most 6000 bytes; none when it renders empty.
std::optional<std::string> render_history_message(const records::AssistantMessage& message);

// One line per message that renders, in order, each at most 6000 bytes (cut on a
// character boundary and marked): the recent conversation handed to a fresh agent session.
std::vector<std::string> render_recent_history_lines(const std::vector<records::AssistantMessage>& messages);

}  // namespace vexa::assistant
