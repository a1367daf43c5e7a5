/*
 * Writes task records as JSON through the descriptions in the header: compact text for the event,
 * a JSON value for the task.
 */
#include "assistant/records/workspace_task.hpp"

namespace vexa::assistant::records {

std::string serialize_workspace_task_event(const WorkspaceTaskEvent& e) { return json::to_compact(e); }

nlohmann::json serialize_workspace_task(const WorkspaceTask& t) { return json::to_json(t); }

}  // namespace vexa::assistant::records
