#pragma once
// What one model turn builds from its stream: the content parts of the reply and the
// token usage, and how turn usage adds up to the run's.
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"

namespace vexa::assistant {

// What a reply may still take after a delta, when its bound says (kUnbounded: no bound).
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Extends a trailing text part, else starts one. With the `room` the reply has left, a part
// grows by doubling until that would pass a quarter of what it may reach, then takes all of
// that at once: no later doubling copies most of a long reply while the rest is held.
void append_text_delta(std::vector<records::ContentPart>& parts, std::string_view delta, std::size_t room = kUnbounded);
// Extends a trailing unsigned thinking part, else starts one (a signature closes a block);
// grows as a text part does.
void append_thinking_delta(std::vector<records::ContentPart>& parts, std::string_view delta,
                           std::size_t room = kUnbounded);
// Signs the trailing unsigned thinking part; false (and nothing changes) when there is none.
bool append_signature_delta(std::vector<records::ContentPart>& parts, std::string_view signature);
// One empty text part when there is none at all.
std::vector<records::ContentPart> ensure_nonempty_content(std::vector<records::ContentPart> parts);
// No part, or only text parts with empty text.
bool is_empty_reply(const std::vector<records::ContentPart>& parts);

// A usage report merged into the turn's: per count the larger one wins.
records::RunUsage merge_usage_report(const std::optional<records::RunUsage>& turn, const records::RunUsage& report);
// The turn usage with its total: the reported one, else input + output when either is known.
records::RunUsage with_turn_total(records::RunUsage usage);
// Count by count; absent plus absent stays absent, sums saturate.
std::optional<records::RunUsage> add_usage(const std::optional<records::RunUsage>& a,
                                           const std::optional<records::RunUsage>& b);

}  // namespace vexa::assistant
