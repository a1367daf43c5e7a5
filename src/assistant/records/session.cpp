#include "assistant/records/session.hpp"

namespace vexa::assistant::records {

std::optional<std::string> session_workspace_id(const SessionContext& context) {
  if (context.workspace_id) return context.workspace_id;
  return context.agent_workspace_id;
}

}  // namespace vexa::assistant::records
