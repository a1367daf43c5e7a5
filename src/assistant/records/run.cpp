/*
 * Decides both questions by looking up the status's JSON name in the database lists, so a name
 * must be spelt alike in both places.
 */
#include "assistant/records/run.hpp"

#include <algorithm>

#include "db/active_status.hpp"

namespace vexa::assistant::records {

bool is_active(RunStatus s) {
  return std::ranges::find(db::kActiveRunStatuses, json::enum_name(s)) != db::kActiveRunStatuses.end();
}

bool is_unfinished(ToolCallStatus s) {
  return std::ranges::find(db::kUnfinishedToolCallStatuses, json::enum_name(s)) !=
         db::kUnfinishedToolCallStatuses.end();
}

}  // namespace vexa::assistant::records
