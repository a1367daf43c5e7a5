/*
 * Finds a session's workspace through the registry, loads that workspace's configuration and
 * combines it with a snapshot of the application's configuration to get the agent's instructions.
 */
#include "assistant/engine/prompt/skills_block.hpp"

#include "config/config_manager.hpp"
#include "config/skills.hpp"
#include "config/workspace_file.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::assistant {

std::optional<std::string> build_session_skills_block(const SharedWorkspaceRegistry& registry,
                                                      const config::ConfigManager& config,
                                                      const records::SessionContext& context) {
  // Tested first, so a session without both ids costs no lookup or file read and both can be
  // dereferenced below.
  if (!context.workspace_id || !context.automation_id) return std::nullopt;
  auto root = find_workspace_entry(registry, *context.workspace_id);
  if (!root) return std::nullopt;
  auto workspace = config::load_workspace_config(*root);
  if (!workspace) return std::nullopt;
  return config::agent_instructions_with_skills(config.snapshot(), *workspace, *context.automation_id);
}

}  // namespace vexa::assistant
