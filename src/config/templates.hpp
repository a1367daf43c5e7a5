#pragma once
// Templates the application carries: the bundled agent templates, the capabilities of a
// new agent, the main agent and the configuration of a new workspace, and the
// constructors of new MCP server and skill source entries.
#include <string>
#include <vector>

#include "config/agent_template.hpp"
#include "config/app_config.hpp"
#include "config/workspace_config.hpp"
#include "util/result.hpp"

namespace vexa::config {

// Lists the bundled templates (sorted by id) with their skill slugs resolved against
// the bundled skill source of `cfg`.
Result<std::vector<AgentTemplateView>> list_agent_templates(const AppConfig& cfg);
Result<AgentTemplateView> resolve_bundled_skill_ref(const BundledAgentTemplate& t, const AppConfig& cfg);

ExecutionCapabilityConfig default_execution_capabilities();
WorkspaceAgent manager_agent_template(std::string agent_id, std::int64_t at);
WorkspaceConfig new_workspace_config(std::string workspace_id, std::string title, std::int64_t at,
                                     std::string agent_id);
// The first enabled connection becomes the workspace's and its default agent's connection.
void assign_default_provider_connection(WorkspaceConfig& cfg, const std::vector<ProviderConnection>& connections,
                                        std::int64_t at);
SkillSourceConfig new_skill_source_config(std::string name, SkillSourceKind source);
// "dashboard", "tabs", "fs", then "bash" when the shell is on and "web" when the web is.
std::vector<std::string> agent_tool_groups(const ExecutionCapabilityConfig& execution);

}  // namespace vexa::config
