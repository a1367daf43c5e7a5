/*
 * Filters a message's parts by kind, keeping their order; the three text collectors share one
 * template and differ only in part type and field.
 */
#include "assistant/records/part_lists.hpp"

namespace vexa::assistant::records {
namespace {

// get_if yields null for a part of another kind, which is skipped. Empty strings are kept, so the
// result has one entry per matching part.
template <class P, class Pick>
std::vector<std::string> pick_texts(const std::vector<ContentPart>& parts, Pick f) {
  std::vector<std::string> out;
  for (const auto& part : parts)
    if (auto* p = std::get_if<P>(&part)) out.push_back(f(*p));
  return out;
}

}  // namespace

std::vector<std::string> collect_variant_texts_0(const std::vector<ContentPart>& parts) {
  return pick_texts<TextPart>(parts, [](const TextPart& p) { return p.text; });
}

std::vector<std::string> collect_variant_texts_1(const std::vector<ContentPart>& parts) {
  return pick_texts<ThinkingPart>(parts, [](const ThinkingPart& p) { return p.text; });
}

std::vector<std::string> collect_variant_texts_2(const std::vector<ContentPart>& parts) {
  return pick_texts<ToolUsePart>(parts, [](const ToolUsePart& p) { return p.tool_call_id; });
}

std::vector<ContentPart> collect_cli_turn_parts(const std::vector<ContentPart>& parts) {
  std::vector<ContentPart> out;
  for (const auto& part : parts) {
    auto* t = std::get_if<TextPart>(&part);
    // A null t means another kind of part, which is kept whatever it holds.
    if (!t || !t->text.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace vexa::assistant::records
