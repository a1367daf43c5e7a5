#pragma once
// One scheduled run of an automation: its model connections, its session (found, brought
// up to date or created, then announced), the engine runs with trigger "scheduled"
// through the run owner, falling back to the next connection while a failed attempt has
// produced nothing, and the follow-up run for messages queued meanwhile.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/records/session.hpp"
#include "config/provider_connection.hpp"
#include "config/workspace_config.hpp"
#include "db/workspace_db.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::agents {

inline constexpr const char* kRunnerLog = "vexa_lib::agents::runner";

struct AgentRunnerError {
  enum class Kind { InstanceNotFound, AgentConfigNotFound, Persistence, Session, NoProvider } kind;
  std::string detail;
  std::string text() const;
};

// What the runner knows of an automation's agent and its workspace.
struct WorkspaceSessionSetup {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;
  std::vector<std::string> mcp_server_ids;  // selected and not disabled
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> skill_ids;
  config::ExecutionCapabilityConfig execution;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  // The workspace's schedule for its default agent; an interval of 0 minutes otherwise.
  config::ScheduleKind schedule_kind;
  bool schedule_enabled = false;
  bool enabled = false;
};

// The roster of a workspace's agents as a session context carries it.
using AgentSummariesLoader =
    std::function<Result<std::vector<assistant::records::WorkspaceAgentSummary>>(const std::string& workspace_id)>;

rt::Task<std::expected<std::optional<assistant::records::AssistantSession>, AgentRunnerError>> find_automation_session(
    db::WorkspaceDb db, std::string agent_id);

// The agent's usable connections in its order; the first is the one it runs on anywhere
// (`config::agent_provider_connection`), so an agent with none usable of its own takes the
// default, as its conversation does.
std::expected<std::vector<config::ProviderConnection>, AgentRunnerError> resolve_agent_provider_connection(
    assistant::AppServices& app, const WorkspaceSessionSetup& setup);

// The outcome of an attempted run: its error when the run failed.
using AutomationOutcome = std::expected<void, AgentRunnerError>;
// The session had an active run when the first attempt was to be stored: nothing was run
// and the tick defers.
struct AutomationDeferred {};
using AutomationAttempt = std::variant<AutomationDeferred, AutomationOutcome>;
// The error: the session could not be made ready, so nothing was run.
using AutomationResult = std::expected<AutomationAttempt, AgentRunnerError>;
rt::Task<AutomationResult> run_automation(assistant::AppServices& app, const AgentSummariesLoader& summaries,
                                          std::string space_id, std::string room_id, WorkspaceSessionSetup setup,
                                          db::WorkspaceDb db);

}  // namespace vexa::agents
