#pragma once
// The instructions of the workspace agent a session runs as, for the system prompt.
#include <optional>
#include <string>

#include "assistant/records/session.hpp"

namespace vexa {
struct SharedWorkspaceRegistry;
}
namespace vexa::config {
class ConfigManager;
}

namespace vexa::assistant {

// When the context names both a workspace and its agent: that agent's description,
// followed by the "## Selected Skills" block of its selected skills that the configured
// sources hold; none when the workspace, its configuration or the agent is not found.
// Blocking (reads the files).
std::optional<std::string> build_session_skills_block(const SharedWorkspaceRegistry& registry,
                                                      const config::ConfigManager& config,
                                                      const records::SessionContext& context);

}  // namespace vexa::assistant
