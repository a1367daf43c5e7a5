/*
 * Settles the page size of a history request.
 */
#include "assistant/records/requests.hpp"

#include <algorithm>

namespace vexa::assistant::records {

std::uint32_t page_limit(const LoadSessionMessagesPageRequest& r) {
  if (!r.limit) return 100;
  // 0 becomes 1 and 1000 becomes 500.
  return std::clamp<std::uint32_t>(*r.limit, 1, 500);
}

}  // namespace vexa::assistant::records
