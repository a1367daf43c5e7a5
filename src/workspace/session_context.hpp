#pragma once
// What the workspace's interactive session is built from: the connections it may use,
// the context stored with it, and which stored session it is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/session.hpp"
#include "assistant/repository/sessions.hpp"
#include "workspace/agent_profiles.hpp"
#include "workspace/paths.hpp"
#include "config/app_config.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::workspace {

struct SessionConnectionOptions {
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> provider_connection_names;  // same order and length
  std::optional<std::string> provider_connection_id;   // the preferred one
};

// The enabled connections in configuration order, the one the scope's agent runs on
// (`config::agent_provider_connection`) moved to the front.
SessionConnectionOptions collect_session_connection_options(const config::AppConfig& app, const WorkspaceScope& scope);

// The context the interactive session should have. Members of the stored session that
// belong to the conversation (space, room, CLI session, inter-agent call) carry over.
assistant::records::SessionContext build_workspace_session_context(
    const WorkspaceScope& scope, const std::optional<assistant::records::AssistantSession>& stored,
    std::vector<assistant::records::WorkspaceAgentSummary> roster,
    const std::optional<AgentAutomationProfile>& profile);

// Member by member, lists in order, optional members equal when both absent.
bool session_context_eq(const assistant::records::SessionContext& a, const assistant::records::SessionContext& b);

using assistant::repository::find_workspace_main_session;

// The stored workspace session: the main session among the sessions that belong to no
// task. Without a default agent id there is none.
Result<std::optional<assistant::records::AssistantSession>> find_workspace_session(
    db::Connection& c, const WorkspaceScope& scope, const std::optional<std::string>& default_agent_id);

inline constexpr std::size_t PREVIEW_MAX_CHARS = 240;

// The first non-blank line, trimmed, cut to 240 characters followed by "...".
std::optional<std::string> preview_first_line(std::optional<std::string> text);

}  // namespace vexa::workspace
