#pragma once
// What a run of a session starts from besides its rows: the provider connection it runs
// on, and the session's capabilities brought in line with its workspace agent.
#include <optional>
#include <string_view>

#include "assistant/providers/connection.hpp"
#include "assistant/records/session.hpp"
#include "config/capabilities.hpp"
#include "util/result.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}
namespace vexa::config {
class ConfigManager;
}

namespace vexa::assistant::runs {

// A copy of the configured connection; "Provider connection not found: {id}".
Result<providers::ProviderConnection> get_provider_connection(const config::ConfigManager& config, std::string_view id);

// The capabilities of the session's workspace agent when they differ from the ones stored
// with the session; none when they are equal or the session has no agent or workspace.
// Only reads (the agent's workspace configuration file).
Result<std::optional<config::ExecutionCapabilityConfig>> refresh_session_execution(
    const SharedWorkspaceRegistry& registry, const records::AssistantSession& session);

}  // namespace vexa::assistant::runs
