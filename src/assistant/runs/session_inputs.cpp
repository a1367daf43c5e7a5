/*
 * Reads what a session's run needs from configuration and writes nothing: a connection looked up
 * by id, and the agent's current capabilities when they have drifted from the session's stored
 * ones. An empty optional means there is nothing to update, while an error means the lookup or the
 * loading of the workspace configuration failed.
 */
#include "assistant/runs/session_inputs.hpp"

#include "config/config_manager.hpp"
#include "config/workspace_file.hpp"
#include "json/codec.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::assistant::runs {

Result<providers::ProviderConnection> get_provider_connection(const config::ConfigManager& config,
                                                              std::string_view id) {
  auto found = config.find_provider_connection(id);
  if (!found) return fail(ErrorKind::NotFound, "Provider connection not found: " + std::string(id));
  return std::move(*found);
}

Result<std::optional<config::ExecutionCapabilityConfig>> refresh_session_execution(
    const SharedWorkspaceRegistry& registry, const records::AssistantSession& session) {
  using Out = std::optional<config::ExecutionCapabilityConfig>;
  const auto& ctx = session.context;
  if (!ctx.automation_id) return Out();
  auto workspace_id = records::session_workspace_id(ctx);
  if (!workspace_id) return Out();
  auto root = find_workspace_entry(registry, *workspace_id);
  // A workspace missing from the registry is no error: the session simply keeps the capabilities
  // it has.
  if (!root) return Out();
  auto cfg = config::load_workspace_config(*root);
  if (!cfg) return fail(ErrorKind::Other, cfg.error().text());
  for (const auto& agent : cfg->agents) {
    if (agent.id != *ctx.automation_id) continue;
    // Every member counts, lists element by element: the written forms are compared.
    if (json::to_compact(agent.execution) == json::to_compact(ctx.execution)) return Out();
    return Out(agent.execution);
  }
  // No agent in the loaded configuration has this id.
  return Out();
}

}  // namespace vexa::assistant::runs
