#include "assistant/records/run.hpp"

namespace vexa::assistant::records {

bool is_active(RunStatus s) {
  return s == RunStatus::Queued || s == RunStatus::Running || s == RunStatus::WaitingForTool;
}

bool is_unfinished(ToolCallStatus s) { return s == ToolCallStatus::Pending || s == ToolCallStatus::Running; }

nlohmann::json compaction_trigger_value(CompactionTrigger t) { return std::string(json::enum_name(t)); }

}  // namespace vexa::assistant::records
