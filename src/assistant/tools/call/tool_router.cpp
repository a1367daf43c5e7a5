/*
 * Builds the record a tool call receives by joining the ids of the call with the settings of its
 * session.
 */
#include "assistant/tools/call/tool_router.hpp"

namespace vexa::assistant {

ToolCallContext make_tool_call_context(std::string session_id, std::string run_id, std::string tool_call_id,
                                       CancellationToken cancel, const records::SessionContext& session,
                                       std::optional<std::filesystem::path> agent_workspace_root,
                                       std::shared_ptr<RunSharedLists> shared) {
  // Session fields are copied because the session is only borrowed, while the by-value arguments
  // are moved in. Every call of a run must be given the same shared pointer, or grants and notices
  // added by one call stay hidden from the others.
  return ToolCallContext{
      .session_id = std::move(session_id),
      .run_id = std::move(run_id),
      .tool_call_id = std::move(tool_call_id),
      .cancel = std::move(cancel),
      .workspace_id = session.workspace_id,
      .space_id = session.space_id,
      .room_id = session.room_id,
      .mcp_server_ids = session.mcp_server_ids,
      .agent_workspace_id = session.agent_workspace_id,
      .automation_id = session.automation_id,
      .workspace_agents = session.workspace_agents,
      .execution = session.execution,
      .agent_workspace_root = std::move(agent_workspace_root),
      .shared = std::move(shared),
  };
}

}  // namespace vexa::assistant
