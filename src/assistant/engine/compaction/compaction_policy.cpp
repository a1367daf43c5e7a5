/*
 * Decides when a session's history is compacted and how far, and renders messages as text for it.
 * A size estimate says whether to compact, the window selection picks the older stretch, and the
 * transcript builder turns that stretch into the summariser's input. Once a summary is stored, the
 * history is rebuilt as the summary plus what came after the stretch. The estimate, the transcript
 * and the brief history lines share one part renderer, the last with a tighter limit on JSON.
 * Nothing is kept between calls.
 */
#include "assistant/engine/compaction/compaction_policy.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant {

using records::AssistantMessage;
using records::ContentPart;
using records::MessageRole;

namespace {

// dump() throws on a string that is not valid UTF-8; the exception's text then stands in for the
// JSON, so one bad tool payload does not stop the rendering.
std::string compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The JSON whole when it fits `limit` bytes, else its first `keep` bytes and the marker.
std::string cut_json(const nlohmann::json& value, std::size_t limit, std::size_t keep) {
  std::string text = compact_json(value);
  if (text.size() <= limit) return text;
  // The marker comes on top of `keep`: with limit and keep both 4000, a 5000 byte value gives up
  // to 4014 bytes. A caller that needs a hard limit passes a `keep` smaller by the marker's 14
  // bytes.
  std::string out(utf8_prefix(text, keep));
  out += kTruncatedMarker;
  return out;
}

// json_of turns a value into text, its flag telling call arguments (true) from a result (false).
// No value means the part is left out, which is not the same as an empty text.
template <class Json>
std::optional<std::string> render_part(const ContentPart& part, Json&& json_of) {
  if (const auto* t = std::get_if<records::TextPart>(&part)) return t->text;
  if (std::holds_alternative<records::ThinkingPart>(part)) return std::nullopt;
  if (const auto* u = std::get_if<records::ToolUsePart>(&part))
    return fmt::format("[tool call: {} {}]", u->tool_name, json_of(u->arguments, true));
  if (const auto* r = std::get_if<records::ToolResultPart>(&part))
    return fmt::format("[tool result: {}]", json_of(r->payload, false));
  return std::string("[image]");
}

bool is_ordinary(const AssistantMessage& m) { return !is_compaction_summary_message(m); }

}  // namespace

std::string_view message_role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  return "user";
}

std::string limited_json(const nlohmann::json& value, std::size_t limit) { return cut_json(value, limit, limit); }

std::optional<std::string> render_content_part_text(const ContentPart& part, std::size_t tool_call_limit,
                                                    std::size_t tool_result_limit) {
  return render_part(part, [&](const nlohmann::json& v, bool is_call) {
    return limited_json(v, is_call ? tool_call_limit : tool_result_limit);
  });
}

std::string render_content_parts_text(std::span<const ContentPart> parts, std::size_t tool_call_limit,
                                      std::size_t tool_result_limit) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    auto text = render_content_part_text(part, tool_call_limit, tool_result_limit);
    if (!text) continue;
    // `first` is tracked apart from `out` being empty, so an empty leading text keeps its line,
    // while a skipped thinking part leaves none.
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// Summaries count neither as messages nor in size. Below 40 messages the answer is no, however
// large they are. 40 messages of 2984 rendered bytes come to 40 * (2984 + 16) = 120000, which
// reaches the threshold even without tools.
bool should_auto_compact(std::span<const AssistantMessage> history, std::span<const tools::ToolDefinition> tools) {
  std::size_t count = 0;
  std::size_t size = 0;
  for (const auto& m : history) {
    if (!is_ordinary(m)) continue;
    ++count;
    size += render_content_parts_text(m.content, kToolCallArgumentLimit, kToolResultPayloadLimit).size() +
            kEstimatePerMessage;
  }
  if (count < kAutoCompactMinMessages) return false;
  for (const auto& t : tools) {
    size += t.name.size() + t.description.size();
    try {
      size += t.input_schema.dump().size();
    } catch (const std::exception&) {
    }
  }
  return size >= kAutoCompactSizeThreshold;
}

std::string build_compaction_transcript(std::span<const AssistantMessage> window) {
  std::string entries;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (i > 0) entries += "\n\n";
    const auto& m = window[i];
    entries += fmt::format("[{} message {}]\n", message_role_name(m.role), m.id);
    entries += render_content_parts_text(m.content, kToolCallArgumentLimit, kToolResultPayloadLimit);
  }
  if (entries.size() <= kTranscriptBudget) return "Transcript to summarize:\n\n" + entries;
  std::string_view all = entries;
  std::string_view head = utf8_prefix(all, kTranscriptHead);
  // No underflow and no overlap: the text is longer than 96000 bytes here, which is head plus
  // tail. With 100000 bytes the head is the first 32000 and the tail starts at 36000, leaving out
  // 4000. The start then moves past UTF-8 continuation bytes, so the tail opens on a whole
  // character.
  std::size_t from = all.size() - kTranscriptTail;
  while (from < all.size() && (static_cast<unsigned char>(all[from]) & 0xC0) == 0x80) ++from;
  return fmt::format(
      "Transcript to summarize. The middle was omitted because it exceeded the summarizer budget; preserve all "
      "concrete information visible here.\n\n{}\n\n[... middle omitted during compaction ...]\n\n{}",
      head, all.substr(from));
}

// Takes the oldest candidates and leaves the newest messages as they are. System messages are
// passed over, but an earlier summary remains a candidate, so its content can go into the next
// summary.
std::optional<CompactionWindow> select_compaction_window(std::span<const AssistantMessage> history, bool forced) {
  std::vector<const AssistantMessage*> candidates;
  for (const auto& m : history)
    if (m.role != MessageRole::System || is_compaction_summary_message(m)) candidates.push_back(&m);
  const std::size_t n = candidates.size();
  std::size_t keep = 0;
  std::size_t minimum = 0;
  if (forced) {
    if (n < kForcedMinimum) return std::nullopt;
    // n is at least 2 here, so n - 2 cannot wrap and two or more messages are left to summarise: n
    // = 2 keeps 0, n = 10 keeps 8, n = 30 keeps 16.
    keep = std::min(n - 2, kRecentMessagesKept);
    minimum = kForcedMinimum;
  } else {
    if (n < kAutoMinCandidates) return std::nullopt;
    keep = kRecentMessagesKept;
    minimum = kAutoMinWindow;
  }
  std::size_t cut = n > keep ? n - keep : 0;
  // For an automatic compaction this is stricter than the candidate count above: 30 candidates
  // give a cut of 14 and are turned down; 40 are the fewest that reach 24.
  if (cut < minimum) return std::nullopt;
  auto is_tool = [&](std::size_t i) { return candidates[i]->role == MessageRole::Tool; };
  // `cut` is the first message kept. If it is a tool result, its call would be summarised away
  // while the result stays, so the cut moves back to the nearest message that is not a tool's,
  // keeping call and results together.
  if (cut < n && is_tool(cut)) {
    std::optional<std::size_t> back;
    for (std::size_t i = cut + 1; i-- > 0;)
      if (!is_tool(i)) {
        back = i;
        break;
      }
    if (back) {
      if (*back >= minimum) {
        cut = *back;
      } else {
        // Moving back would make the stretch too short, so the group of results goes into it
        // instead. With minimum and cut both 24, the call at 22 and results at 23 and 24, back is
        // 22 and the cut moves on to 25 if that is no tool message. When results run to the end,
        // nothing is compacted.
        std::optional<std::size_t> forward;
        for (std::size_t i = cut; i < n; ++i)
          if (!is_tool(i)) {
            forward = i;
            break;
          }
        if (!forward) return std::nullopt;
        cut = *forward;
      }
    }
  }
  CompactionWindow window;
  window.messages.reserve(cut);
  for (std::size_t i = 0; i < cut; ++i) window.messages.push_back(*candidates[i]);
  window.source_from_message_id = window.messages.front().id;
  window.source_to_message_id = window.messages.back().id;
  return window;
}

std::vector<AssistantMessage> apply_compaction_to_history(std::span<const AssistantMessage> messages,
                                                          const std::optional<records::AssistantCompaction>& latest) {
  auto without_summaries = [&] {
    std::vector<AssistantMessage> out;
    for (const auto& m : messages)
      if (is_ordinary(m)) out.push_back(m);
    return out;
  };
  if (!latest || !latest->summary_message_id || !latest->source_to_message_id) return without_summaries();
  const AssistantMessage* summary = nullptr;
  std::optional<std::size_t> to;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!summary && messages[i].id == *latest->summary_message_id) summary = &messages[i];
    if (!to && messages[i].id == *latest->source_to_message_id) to = i;
  }
  // Without the summary the stretch would vanish unreplaced, and without its end there is no place
  // to resume, so either gap brings back the full history.
  if (!summary || !to) return without_summaries();
  std::vector<AssistantMessage> out;
  out.push_back(*summary);
  // All that stands before the stretch's end is dropped, system messages included. With m1 to m5,
  // a stretch ending at m3 and a summary S stored after m5, the result is S, m4, m5.
  for (std::size_t i = *to + 1; i < messages.size(); ++i)
    if (&messages[i] != summary && is_ordinary(messages[i])) out.push_back(messages[i]);
  return out;
}

bool calls_for_compaction(ErrorKind kind) {
  return kind == ErrorKind::ContextWindowExceeded || kind == ErrorKind::TooLarge;
}

bool calls_for_compaction(const providers::ProviderError& error) { return calls_for_compaction(error.error_kind); }

std::string describe_provider_error(const providers::ProviderError& error) {
  return providers::fmt_provider_error(error);
}

std::string format_context_limit_failure(std::string_view subject, ErrorKind kind, std::string_view error,
                                         const ContextCompactionOutcome& outcome) {
  using Kind = ContextCompactionOutcome::Kind;
  // Our own bound on the input already says what to do; nothing was tried that failed.
  if (outcome.kind == Kind::NoneRecorded && kind == ErrorKind::TooLarge) return std::string(error);
  std::string reason;
  std::string_view advice;
  switch (outcome.kind) {
    case Kind::NoneRecorded:
      reason = "VEXA tried automatic compaction when possible.";
      advice = "Run `/compact` or start a new thread, then retry.";
      break;
    case Kind::NothingToCompact:
      reason = "Automatic compaction ran but found nothing it could summarize, so the history is unchanged.";
      advice = "Compacting again will not help; start a new thread to continue.";
      break;
    case Kind::Failed:
      reason = "Automatic compaction failed, so the history is unchanged: " + outcome.error;
      advice = "Compacting manually will most likely fail the same way; start a new thread to continue.";
      break;
  }
  return fmt::format(
      "{} could not complete because the conversation context is too large for the provider's current turn "
      "limit. {} {}\n\nProvider error: {}",
      subject, reason, advice, error);
}

std::string new_summary_request_run_id(std::string_view session_id, std::optional<std::string_view> run_id) {
  if (run_id) return fmt::format("compaction-{}", *run_id);
  return fmt::format("compaction-{}-{}", session_id, now_ms());
}

std::string join_text_parts(std::span<const ContentPart> parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    const auto* t = std::get_if<records::TextPart>(&part);
    if (!t) continue;
    if (!first) out += '\n';
    out += t->text;
    first = false;
  }
  return out;
}

std::optional<std::string> render_content_part_brief(const ContentPart& part) {
  return render_part(part, [](const nlohmann::json& v, bool) {
    // Keeps 1200 - 14 = 1186 bytes, so that the marker fits inside the 1200.
    return cut_json(v, kBriefJsonLimit, kBriefJsonLimit - kTruncatedMarker.size());
  });
}

namespace {
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> render_history_message(const AssistantMessage& message) {
  std::string joined;
  bool first = true;
  for (const auto& part : message.content) {
    auto text = render_content_part_brief(part);
    if (!text || trim_ws(*text).empty()) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  std::string text(trim_ws(joined));
  if (text.empty()) return std::nullopt;
  // The limit is for the text alone; the heading comes on top, so a cut assistant message can
  // reach 6000 + 19 = 6019 bytes.
  if (text.size() > kHistoryMessageLimit) {
    std::string cut(utf8_prefix(text, kHistoryMessageLimit - kTruncatedMarker.size()));
    cut += kTruncatedMarker;
    text = std::move(cut);
  }
  return fmt::format("{} message:\n{}", message_role_name(message.role), text);
}

std::vector<std::string> render_recent_history_lines(const std::vector<AssistantMessage>& messages) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    auto text = render_history_message(m);
    if (!text) continue;
    // The heading can push a line over 6000 bytes again, so the finished line is measured and cut
    // too. The first marker lies beyond the new cut, so a line cut twice still ends in a single
    // marker.
    if (text->size() > kHistoryMessageLimit) {
      std::string cut(utf8_prefix(*text, kHistoryMessageLimit - kTruncatedMarker.size()));
      cut += kTruncatedMarker;
      *text = std::move(cut);
    }
    lines.push_back(std::move(*text));
  }
  return lines;
}

}  // namespace vexa::assistant
