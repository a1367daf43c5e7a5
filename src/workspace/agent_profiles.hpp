#pragma once
// The agents of one workspace in display-ready form: profiles built from the stored
// agents, the agent list of the interface (default agent first), the summaries a session
// context carries, and the default agent as the workspace session sees it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/session.hpp"
#include "workspace/records.hpp"
#include "config/app_config.hpp"
#include "config/workspace_config.hpp"
#include "util/result.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}

namespace vexa::workspace {

struct WorkspaceAgentProfile {
  std::string id;
  std::string workspace_id;
  std::string agent_definition_id;
  std::string role;  // "manager" for the default agent, else "member"
  std::string name;
  std::string description;
  std::vector<std::string> skill_ids;
  std::vector<std::string> mcp_server_ids;  // enabled references only
  std::vector<std::string> provider_connection_ids;
  config::ExecutionCapabilityConfig execution;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool enabled = false;
};

WorkspaceAgentProfile build_workspace_agent_profile(const config::AppConfig& app, const config::WorkspaceConfig& cfg,
                                                    const config::WorkspaceAgent& agent);
// Default agent first, then by ascending `createdAt`; stable.
std::vector<WorkspaceAgentProfile> workspace_agent_profiles(const config::AppConfig& app,
                                                            const config::WorkspaceConfig& cfg);

WorkspaceAgentAssignment build_agent_list_item(WorkspaceAgentProfile profile,
                                               const std::optional<std::string>& default_agent_id);

struct WorkspaceAgentList {
  std::vector<WorkspaceAgentAssignment> agents;
  std::string default_agent_id;
};
WorkspaceAgentList workspace_agent_list(const config::AppConfig& app, const config::WorkspaceConfig& cfg);
Result<WorkspaceAgentList> load_workspace_agent_list(const SharedWorkspaceRegistry& registry,
                                                     const config::AppConfig& app, std::string_view workspace_id);
// The roster stored in a session context.
std::vector<assistant::records::WorkspaceAgentSummary> session_agent_summaries(const WorkspaceAgentList& list);

// Agent id -> the name shown for it on delegated tasks.
std::map<std::string, std::string, std::less<>> collect_snapshot_entries(
    const std::vector<WorkspaceAgentProfile>& profiles);

// The default agent as the workspace session and the scheduler see it.
struct AgentAutomationProfile {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;
  std::vector<std::string> mcp_server_ids;
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> skill_ids;
  config::ExecutionCapabilityConfig execution;
  bool enabled = false;
  std::string created_at;  // RFC 3339; empty when not a representable date
  std::string updated_at;
  config::ScheduleKind schedule_kind;
  bool schedule_enabled = false;
};

AgentAutomationProfile build_agent_automation_profile(const WorkspaceAgentProfile& profile,
                                                      const config::WorkspaceSchedule& schedule);
// The default agent's profile, none when `defaultAgentId` names no agent.
std::optional<AgentAutomationProfile> default_agent_automation_profile(const config::AppConfig& app,
                                                                       const config::WorkspaceConfig& cfg);

}  // namespace vexa::workspace
