/*
 * Finds the workspace agent a session runs as, by matching `automation_id` against the ids in the
 * workspace's config, and returns its description; a missing id, workspace, config or agent gives
 * none rather than an error.
 */
#include "assistant/skills_block.hpp"

#include "config/workspace_file.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::assistant {

std::optional<std::string> build_session_skills_block(const SharedWorkspaceRegistry& registry, const records::SessionContext& context) {
  if (!context.workspace_id || !context.automation_id) return std::nullopt;
  auto root = find_workspace_entry(registry, *context.workspace_id);
  if (!root) return std::nullopt;
  auto config = config::load_workspace_config(*root);
  if (!config) return std::nullopt;
  for (const auto& agent : config->agents)
    if (agent.id == *context.automation_id) return agent.description;
  return std::nullopt;
}

}  // namespace vexa::assistant
