#pragma once
// A session as the UI sees it, its kind and the context stored with it. The kind and the
// context sit in the session row as JSON text; contexts written by earlier builds lack
// members and read with defaults (absent, empty lists, default capabilities).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/records/run.hpp"
#include "config/capabilities.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::records {

enum class SessionKind { Interactive, BackgroundJob };

struct InterAgentCallContext {
  std::string call_id;
  std::optional<std::string> caller_agent_id;
  std::string caller_session_id;
  std::string caller_run_id;
  std::optional<std::string> caller_tool_call_id;
  std::string callee_agent_id;
  std::string exposed_tool_name;
};

struct WorkspaceAgentSummary {
  std::string id;
  std::string agent_definition_id;
  std::string display_name;
  std::string role;  // "manager" for the default agent, "member" for the others
  bool is_default = false;
  std::optional<std::string> description;
};

// The running token total of a CLI session as its agent last told it (Codex tells its
// thread's, not a turn's), with the id of the session it is of: it counts for no other.
struct CliSessionTotal {
  std::string session_id;
  RunUsage total;
};

// Default-constructed, this is the empty session context (what "{}" reads as).
struct SessionContext {
  std::optional<std::string> space_id;
  std::optional<std::string> room_id;
  std::optional<std::string> workspace_id;
  std::vector<std::string> tool_scopes;
  std::vector<std::string> mcp_server_ids;
  config::ExecutionCapabilityConfig execution;
  // Set and cleared together.
  std::optional<std::string> cli_session_id;
  std::optional<std::string> cli_session_provider;  // "claude-code", "codex" or "opencode"
  std::optional<std::string> automation_id;
  std::optional<std::string> agent_workspace_id;
  std::optional<std::string> automation_name;
  std::optional<InterAgentCallContext> inter_agent_call;
  std::vector<WorkspaceAgentSummary> workspace_agents;
  // Kept by the runs of the CLI session it names; last, so the array form's places stay.
  std::optional<CliSessionTotal> cli_session_total;
};

struct AssistantSession {
  std::string id;
  SessionKind kind = SessionKind::Interactive;
  std::optional<std::string> title;
  SessionContext context;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The workspace a session belongs to: its context's workspaceId, else agentWorkspaceId.
std::optional<std::string> session_workspace_id(const SessionContext& context);

// The running total `kept` holds when it is of the CLI session `session_id`, else zero: a
// fresh, rotated or forgotten session starts from nothing.
RunUsage kept_total_of(const std::optional<CliSessionTotal>& kept, const std::optional<std::string>& session_id);

// What `from` records of its CLI session (id, agent, kept total), given to `to`: a context
// built anew keeps the session it continues.
void carry_cli_session(SessionContext& to, const SessionContext& from);

}  // namespace vexa::assistant::records

namespace vexa::json {

namespace ar = vexa::assistant::records;

template <>
inline constexpr auto describe<ar::SessionKind> =
    enumeration<ar::SessionKind>("SessionKind", {"interactive", "background_job"});

template <>
inline constexpr auto describe<ar::InterAgentCallContext> = record<ar::InterAgentCallContext>(
    "InterAgentCallContext", req("callId", &ar::InterAgentCallContext::call_id),
    opt("callerAgentId", &ar::InterAgentCallContext::caller_agent_id).skip_none().array_required(),
    req("callerSessionId", &ar::InterAgentCallContext::caller_session_id),
    req("callerRunId", &ar::InterAgentCallContext::caller_run_id),
    opt("callerToolCallId", &ar::InterAgentCallContext::caller_tool_call_id).skip_none().array_required(),
    req("calleeAgentId", &ar::InterAgentCallContext::callee_agent_id),
    req("exposedToolName", &ar::InterAgentCallContext::exposed_tool_name));

template <>
inline constexpr auto describe<ar::WorkspaceAgentSummary> = record<ar::WorkspaceAgentSummary>(
    "WorkspaceAgentSummary", req("id", &ar::WorkspaceAgentSummary::id),
    req("agentDefinitionId", &ar::WorkspaceAgentSummary::agent_definition_id),
    req("displayName", &ar::WorkspaceAgentSummary::display_name), req("role", &ar::WorkspaceAgentSummary::role),
    req("isDefault", &ar::WorkspaceAgentSummary::is_default),
    opt("description", &ar::WorkspaceAgentSummary::description).skip_none());

template <>
inline constexpr auto describe<ar::CliSessionTotal> = record<ar::CliSessionTotal>(
    "CliSessionTotal", req("sessionId", &ar::CliSessionTotal::session_id), req("total", &ar::CliSessionTotal::total));

// Optional texts must still hold their place (null) in the array form; the lists and
// `execution` may be missing there.
template <>
inline constexpr auto describe<ar::SessionContext> = record<ar::SessionContext>(
    "SessionContext", opt("spaceId", &ar::SessionContext::space_id).skip_none().array_required(),
    opt("roomId", &ar::SessionContext::room_id).skip_none().array_required(),
    opt("workspaceId", &ar::SessionContext::workspace_id).skip_none().array_required(),
    def("toolScopes", &ar::SessionContext::tool_scopes), def("mcpServerIds", &ar::SessionContext::mcp_server_ids),
    def("execution", &ar::SessionContext::execution),
    opt("cliSessionId", &ar::SessionContext::cli_session_id).skip_none().array_required(),
    opt("cliSessionProvider", &ar::SessionContext::cli_session_provider).skip_none().array_required(),
    opt("automationId", &ar::SessionContext::automation_id).skip_none().array_required(),
    opt("agentWorkspaceId", &ar::SessionContext::agent_workspace_id).skip_none().array_required(),
    opt("automationName", &ar::SessionContext::automation_name).skip_none().array_required(),
    opt("interAgentCall", &ar::SessionContext::inter_agent_call).skip_none().array_required(),
    def("workspaceAgents", &ar::SessionContext::workspace_agents).skip_empty(),
    opt("cliSessionTotal", &ar::SessionContext::cli_session_total).skip_none());

template <>
inline constexpr auto describe<ar::AssistantSession> = record<ar::AssistantSession>(
    "AssistantSession", req("id", &ar::AssistantSession::id), req("kind", &ar::AssistantSession::kind),
    opt("title", &ar::AssistantSession::title).skip_none(), req("context", &ar::AssistantSession::context),
    req("createdAt", &ar::AssistantSession::created_at), req("updatedAt", &ar::AssistantSession::updated_at));

}  // namespace vexa::json
