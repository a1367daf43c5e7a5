/*
 * Builds the error texts for a decision whose request is no longer in its table, with the id
 * quoted so that the caller can tell which one was meant.
 */
#include "assistant/decisions/permission_records.hpp"

namespace vexa::assistant::decisions {

std::string no_pending_path_grant_error(std::string_view request_id) {
  return "No pending path-grant with request_id `" + std::string(request_id) + "` (already resolved or cleared)";
}

std::string no_pending_approval_error(std::string_view request_id) {
  return "No pending approval with request_id `" + std::string(request_id) + "` (already resolved or cleared)";
}

}  // namespace vexa::assistant::decisions
