#pragma once
// The workspace's own conversation: found by its context (the default agent and the
// workspace), created when missing, and kept in step with the workspace.
#include <optional>
#include <string>
#include <vector>

#include "assistant/records/session.hpp"
#include "config/app_config.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"
#include "workspace/agent_profiles.hpp"
#include "workspace/paths.hpp"
#include "workspace/session_context.hpp"

namespace vexa::workspace {

// What the session is built from, read once from the configuration.
struct SessionInputs {
  ResolvedWorkspace workspace;
  std::vector<assistant::records::WorkspaceAgentSummary> roster;
  std::optional<AgentAutomationProfile> profile;
  SessionConnectionOptions connections;
};

// The workspace (`resolve_workspace`) and what its session is built from.
Result<SessionInputs> workspace_session_inputs(const SharedWorkspaceRegistry& registry, const config::AppConfig& app,
                                               const std::optional<std::string>& workspace_id);

// Finds the workspace session and brings it up to date (with `refresh`), or creates it.
// One write transaction: two first calls at once still make one session.
Result<assistant::records::AssistantSession> ensure_workspace_session(db::Connection& c, const SessionInputs& in,
                                                                      bool refresh);

}  // namespace vexa::workspace
