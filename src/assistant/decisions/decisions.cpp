/*
 * Compares list lengths only and leaves the content of the decisions alone; two decisions for
 * three segments fail with "(3), got 2".
 */
#include "assistant/decisions/decisions.hpp"

#include <fmt/format.h>

namespace vexa::assistant::decisions {

Status check_decisions_match_segments(std::span<const SegmentDecision> decisions, std::size_t segment_count) {
  if (decisions.size() == segment_count) return {};
  return fail(ErrorKind::Other,
              fmt::format("Expected one decision per command segment ({}), got {}", segment_count, decisions.size()));
}

}  // namespace vexa::assistant::decisions
