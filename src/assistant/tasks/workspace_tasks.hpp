#pragma once
// Delegation between the agents of one workspace: the roster the manager sees, a task
// assigned to another agent in a background session of its own, and its result. The
// executor that carries the task's run out lives beside it (workspace_task_executor.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/call/context.hpp"
#include "config/workspace_config.hpp"
#include "util/result.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}

namespace vexa::assistant::tasks {

struct WorkspaceAgentRosterEntry {
  std::string id;
  std::string workspace_id;
  std::string agent_definition_id;
  std::string role;  // "manager" or "member"
  bool enabled = false;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> mcp_server_ids;  // enabled references only
  std::vector<std::string> provider_connection_ids;
  config::ExecutionCapabilityConfig execution;
};

// Default agent first, then by ascending id (stable).
std::vector<WorkspaceAgentRosterEntry> workspace_roster(const config::WorkspaceConfig& cfg);
Result<std::vector<WorkspaceAgentRosterEntry>> list_workspace_agent_summaries(const SharedWorkspaceRegistry& registry,
                                                                              std::string_view workspace_id);
nlohmann::json workspace_agent_to_json(const std::vector<WorkspaceAgentRosterEntry>& roster, bool include_disabled);
// The first non-blank line, cut to 240 characters (then "..." follows).
std::optional<std::string> summarize_agent_description(const std::optional<std::string>& description);
std::string format_assignment_not_found(std::string_view id, const std::vector<WorkspaceAgentRosterEntry>& roster);
std::string format_assignment_disabled(std::string_view id, const std::vector<WorkspaceAgentRosterEntry>& roster);

// The delegation tools, handed to the router as `AppServices::workspace_task_tools`.
// workspace_listAgents
boost::asio::awaitable<ToolResult> list_workspace_agents_tool(const ToolHost& host, const tools::ToolContext& context,
                                                              nlohmann::json arguments);
// workspace_assignTask
boost::asio::awaitable<ToolResult> assign_workspace_task_tool(const ToolHost& host, const tools::ToolContext& context,
                                                              nlohmann::json arguments);
// workspace_getTaskResult
boost::asio::awaitable<ToolResult> get_workspace_task_result_tool(const ToolHost& host,
                                                                  const tools::ToolContext& context,
                                                                  nlohmann::json arguments);

// The first message of a task's session.
std::string task_session_message(std::string_view task_id, std::string_view title, std::string_view instructions);

// A task's session may not assign tasks of its own: delegation is one level deep.
inline constexpr std::string_view kNestedDelegation =
    "Delegated tasks cannot assign further tasks: only the manager's own conversations delegate. Finish this task "
    "yourself, or start your reply with `BLOCKED:` and say what the manager should arrange.";

}  // namespace vexa::assistant::tasks
