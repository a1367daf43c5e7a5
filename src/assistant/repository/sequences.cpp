/*
 * Picks texts, ids and whole parts out of a message's content and filters plain text lists, in one
 * pass over the input per call. Routines for a single kind of part share one template, which
 * visits the parts of that kind and lets a small lambda append to the output. Functions returning
 * views or pointers refer into the caller's parts, so their results last only while that vector
 * lives unchanged; the others return copies. Two scanners at the end read characters backwards
 * from UTF-8 and numbers from a dotted version.
 */
#include "assistant/repository/sequences.hpp"

#include <algorithm>
#include <charconv>

#include "util/utf8.hpp"

namespace vexa::assistant::repository {
namespace {

// The callback gets the output vector instead of returning a value, so it may append nothing for a
// part; the non-empty variant filters that way.
template <class P, class Out, class Pick>
std::vector<Out> pick(const Parts& parts, Pick f) {
  std::vector<Out> out;
  for (const auto& part : parts)
    if (auto* p = std::get_if<P>(&part)) f(*p, out);
  return out;
}

}  // namespace

std::vector<std::string> collect_variant_texts_0(const Parts& parts) {
  return pick<records::TextPart, std::string>(parts, [](const auto& p, auto& out) { out.push_back(p.text); });
}

std::vector<std::string> collect_nonempty_variant_texts(const Parts& parts) {
  return pick<records::TextPart, std::string>(parts, [](const auto& p, auto& out) {
    if (!p.text.empty()) out.push_back(p.text);
  });
}

std::vector<std::string> collect_variant_texts_1(const Parts& parts) {
  return pick<records::ThinkingPart, std::string>(parts, [](const auto& p, auto& out) { out.push_back(p.text); });
}

std::vector<std::string> collect_variant_texts_2(const Parts& parts) {
  return pick<records::ToolUsePart, std::string>(parts,
                                                 [](const auto& p, auto& out) { out.push_back(p.tool_call_id); });
}

// The lambda takes the part by reference, so each view points into `parts` itself; a by-value
// parameter would leave views of a dead copy.
std::vector<std::string_view> collect_refs_of_variant_0(const Parts& parts) {
  return pick<records::TextPart, std::string_view>(parts, [](const auto& p, auto& out) { out.push_back(p.text); });
}

std::vector<const records::ToolUsePart*> collect_refs_of_variant_2(const Parts& parts) {
  return pick<records::ToolUsePart, const records::ToolUsePart*>(parts,
                                                                 [](const auto& p, auto& out) { out.push_back(&p); });
}

std::vector<std::string_view> collect_refs_of_variant_3(const Parts& parts) {
  return pick<records::ToolResultPart, std::string_view>(
      parts, [](const auto& p, auto& out) { out.push_back(p.tool_call_id); });
}

Parts collect_cli_turn_parts(const Parts& parts) {
  Parts out;
  for (const auto& part : parts) {
    auto* t = std::get_if<records::TextPart>(&part);
    // A null `t` means another kind of part, which is kept: text "", an image and text "a" give
    // the image and "a".
    if (!t || !t->text.empty()) out.push_back(part);
  }
  return out;
}

// The list pointers are followed without a test, so none may be null.
std::vector<records::ImagePart> collect_image_parts(const std::vector<const Parts*>& lists) {
  std::vector<records::ImagePart> out;
  for (const auto* list : lists)
    for (const auto& part : *list)
      if (auto* i = std::get_if<records::ImagePart>(&part)) out.push_back(*i);
  return out;
}

void extend_reversed_until_none(std::vector<std::string>& target,
                                const std::vector<std::optional<std::string>>& from) {
  // The present test stands before the dereference and also ends the loop: "a", none, "b", "c"
  // appends "c", then "b".
  for (auto it = from.rbegin(); it != from.rend() && it->has_value(); ++it) target.push_back(**it);
}

std::vector<std::string> collect_cloned_strings_chain(const std::vector<std::string>& a,
                                                      const std::vector<std::string>& b) {
  std::vector<std::string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<std::string> collect_normalized_strings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (auto trimmed = trim_white_space(t); !trimmed.empty()) out.emplace_back(trimmed);
  return out;
}

std::vector<std::string> collect_unflagged_strings(const std::vector<std::pair<std::string, bool>>& entries) {
  std::vector<std::string> out;
  for (const auto& [text, flag] : entries)
    if (!flag) out.push_back(text);
  return out;
}

std::vector<std::string> collect_flagged_strings(const std::vector<std::pair<std::string, bool>>& entries) {
  std::vector<std::string> out;
  for (const auto& [text, flag] : entries)
    if (flag) out.push_back(text);
  return out;
}

std::vector<std::string> collect_strings_not_in_list(const std::vector<std::string>& texts,
                                                     const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (std::find(list.begin(), list.end(), t) == list.end()) out.push_back(t);
  return out;
}

std::vector<char32_t> collect_last_chars_reversed(std::string_view text, std::size_t n) {
  std::vector<char32_t> out;
  std::size_t end = text.size();
  while (end > 0 && out.size() < n) {
    // Continuation bytes look like 10xxxxxx; stepping back over them finds the byte that starts
    // the character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto c = static_cast<unsigned char>(text[start]);
    // The first byte gives its low 7, 5, 4 or 3 bits by length, and each further byte adds six: C3
    // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t v = c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) : c < 0xF0 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = start + 1; k < end; ++k) v = (v << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    out.push_back(v);
    end = start;
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> collect_update_values(std::string_view version) {
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    // One leading plus is accepted, which from_chars would refuse: "+1.2" gives 1, 2, while a lone
    // "+" becomes empty and fails below.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
    out.push_back(v);
    if (dot == std::string_view::npos) return out;
    // After a trailing dot the rest is empty, so "1." fails on the next pass.
    version.remove_prefix(dot + 1);
  }
}

}  // namespace vexa::assistant::repository
