/*
 * Drops MCP references with an empty id from each agent, and sets 1 as the fallback version
 * number.
 */
#include "config/workspace_config.hpp"

namespace vexa::config {

void drop_empty_mcp_refs(WorkspaceConfig& cfg) {
  for (auto& agent : cfg.agents)
    std::erase_if(agent.selected_mcp_servers, [](const McpRef& r) { return r.id.empty(); });
}

namespace detail {
void set_version_default(std::uint32_t& v) { v = 1; }
}  // namespace detail

}  // namespace vexa::config
