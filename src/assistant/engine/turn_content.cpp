/*
 * Folds the pieces of a streamed reply into content parts and its token counts into usage records.
 * Deltas only ever touch the last part, so the parts keep the order of the stream. Usage goes
 * through two kinds of merging: reports within a turn take the larger count, while separate usages
 * are added.
 */
#include "assistant/engine/turn_content.hpp"

#include <algorithm>
#include <limits>

namespace vexa::assistant {

using records::ContentPart;
using records::RunUsage;
using Count = std::optional<std::uint64_t>;

namespace {

// `room` is what may follow this delta, so `reach` is the longest the text can get. With a reach
// of 1000, a full capacity of 100 doubles to 200; the next doubling, 400, passes 250, so all 1000
// are reserved.
void append_growing(std::string& text, std::string_view delta, std::size_t room) {
  std::size_t need = text.size() + delta.size();
  // The kUnbounded test comes first because adding that room to `need` would wrap; such text grows
  // as the string itself decides.
  if (room != kUnbounded && need > text.capacity()) {
    std::size_t reach = need + room;
    std::size_t next = std::max(need, 2 * text.capacity());
    if (next > reach / 4) next = std::max(need, reach);
    text.reserve(next);
  }
  text += delta;
}

}  // namespace

void append_text_delta(std::vector<ContentPart>& parts, std::string_view delta, std::size_t room) {
  if (!parts.empty())
    if (auto* t = std::get_if<records::TextPart>(&parts.back())) {
      append_growing(t->text, delta, room);
      return;
    }
  parts.push_back(records::TextPart{std::string(delta)});
}

void append_thinking_delta(std::vector<ContentPart>& parts, std::string_view delta, std::size_t room) {
  if (!parts.empty())
    if (auto* t = std::get_if<records::ThinkingPart>(&parts.back()); t && !t->signature) {
      append_growing(t->text, delta, room);
      return;
    }
  parts.push_back(records::ThinkingPart{std::string(delta), std::nullopt});
}

bool append_signature_delta(std::vector<ContentPart>& parts, std::string_view signature) {
  if (parts.empty()) return false;
  auto* t = std::get_if<records::ThinkingPart>(&parts.back());
  if (!t || t->signature) return false;
  t->signature = std::string(signature);
  return true;
}

std::vector<ContentPart> ensure_nonempty_content(std::vector<ContentPart> parts) {
  if (parts.empty()) parts.push_back(records::TextPart{});
  return parts;
}

bool is_empty_reply(const std::vector<ContentPart>& parts) {
  // A thinking or tool part makes the reply non-empty, even a thinking part without text.
  return std::all_of(parts.begin(), parts.end(), [](const ContentPart& p) {
    const auto* t = std::get_if<records::TextPart>(&p);
    return t && t->text.empty();
  });
}

namespace {

Count larger(Count a, Count b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

Count sum(Count a, Count b) {
  if (!a) return b;
  if (!b) return a;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction, which cannot wrap, where `*a + *b` could.
  return *a > kMax - *b ? kMax : *a + *b;
}

}  // namespace

RunUsage merge_usage_report(const std::optional<RunUsage>& turn, const RunUsage& report) {
  if (!turn) return report;
  return RunUsage{larger(turn->input_tokens, report.input_tokens), larger(turn->output_tokens, report.output_tokens),
                  larger(turn->reasoning_tokens, report.reasoning_tokens),
                  larger(turn->total_tokens, report.total_tokens)};
}

RunUsage with_turn_total(RunUsage usage) {
  // Reasoning tokens stay out of the derived total. An input of 120 with no output count gives
  // 120; with neither known, the total stays absent.
  if (!usage.total_tokens && (usage.input_tokens || usage.output_tokens))
    usage.total_tokens = sum(usage.input_tokens.value_or(0), usage.output_tokens.value_or(0));
  return usage;
}

std::optional<RunUsage> add_usage(const std::optional<RunUsage>& a, const std::optional<RunUsage>& b) {
  if (!a) return b;
  if (!b) return a;
  return RunUsage{sum(a->input_tokens, b->input_tokens), sum(a->output_tokens, b->output_tokens),
                  sum(a->reasoning_tokens, b->reasoning_tokens), sum(a->total_tokens, b->total_tokens)};
}

}  // namespace vexa::assistant
