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

nlohmann::json compaction_trigger_value(CompactionTrigger t) { return std::string(json::enum_name(t)); }

}  // namespace vexa::assistant::records
