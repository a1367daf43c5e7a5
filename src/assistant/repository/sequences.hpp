#pragma once
// Small list routines other modules share: the texts and parts picked out of a message's
// content, and plain text lists. They keep the order of their input.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/records/message.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;
using Parts = std::vector<records::ContentPart>;

// ---- message content
std::vector<std::string> collect_variant_texts_0(const Parts& parts);         // text of text parts
std::vector<std::string> collect_nonempty_variant_texts(const Parts& parts);  // the same, non-empty only
std::vector<std::string> collect_variant_texts_1(const Parts& parts);         // text of thinking parts
std::vector<std::string> collect_variant_texts_2(const Parts& parts);         // tool_call_id of tool uses
std::vector<std::string_view> collect_refs_of_variant_0(const Parts& parts);
std::vector<const records::ToolUsePart*> collect_refs_of_variant_2(const Parts& parts);
std::vector<std::string_view> collect_refs_of_variant_3(const Parts& parts);  // tool_call_id of tool results
// Every part except text parts with an empty text.
Parts collect_cli_turn_parts(const Parts& parts);
std::vector<records::ImagePart> collect_image_parts(const std::vector<const Parts*>& lists);

// ---- text lists
// Appends the present texts of `from`, last first, up to the first absent one.
void extend_reversed_until_none(std::vector<std::string>& target, const std::vector<std::optional<std::string>>& from);
std::vector<std::string> collect_cloned_strings_chain(const std::vector<std::string>& a,
                                                      const std::vector<std::string>& b);
// Trimmed of white space; blank texts dropped.
std::vector<std::string> collect_normalized_strings(const std::vector<std::string>& texts);
std::vector<std::string> collect_unflagged_strings(const std::vector<std::pair<std::string, bool>>& entries);
std::vector<std::string> collect_flagged_strings(const std::vector<std::pair<std::string, bool>>& entries);
std::vector<std::string> collect_strings_not_in_list(const std::vector<std::string>& texts,
                                                     const std::vector<std::string>& list);
// The last `n` characters (scalar values) of valid UTF-8 text, the last first.
std::vector<char32_t> collect_last_chars_reversed(std::string_view text, std::size_t n);
// "1.2.3" -> 1, 2, 3; an empty piece, another character or an overflow fails the whole.
std::optional<std::vector<std::uint64_t>> collect_update_values(std::string_view version);
template <class Names>
std::vector<std::filesystem::path> collect_joined_paths(const std::filesystem::path& folder, const Names& names) {
  std::vector<std::filesystem::path> out;
  for (const auto& name : names) out.push_back(folder / name);
  return out;
}

}  // namespace vexa::assistant::repository
