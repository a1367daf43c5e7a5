#include "assistant/records/requests.hpp"

#include <algorithm>

namespace vexa::assistant::records {

std::uint32_t page_limit(const LoadSessionMessagesPageRequest& r) {
  if (!r.limit) return 100;
  return std::clamp<std::uint32_t>(*r.limit, 1, 500);
}

Status check_cursor_session(const LoadSessionMessagesPageRequest& r) {
  if (r.before && r.before->session_id != r.session_id)
    return fail("Message cursor belongs to session `" + r.before->session_id + "`, not to session `" + r.session_id +
                "`");
  return {};
}

}  // namespace vexa::assistant::records
