#include "commands/mcp_servers.hpp"

#include "lib/app_state.hpp"
#include "lib/command_args.hpp"
#include "mcp/server_view.hpp"

namespace vexa::commands {
namespace {

std::vector<mcp::McpServerView> list_body(AppState& s) {
  std::vector<mcp::McpServerView> out;
  for (const auto& cfg : s.config->list_mcp_server_configs()) out.push_back(mcp::build_mcp_server_view(*s.credentials, cfg));
  return out;
}

std::optional<mcp::McpServerView> get_body(AppState& s, std::string id) {
  auto cfg = s.config->find_mcp_server_config(id);
  if (!cfg) return std::nullopt;
  return mcp::build_mcp_server_view(*s.credentials, *cfg);
}

}  // namespace

CommandOutcome get_mcp_servers(CommandCall& c) { return sync_command<&list_body>(c); }
CommandOutcome get_mcp_server(CommandCall& c) { return sync_command<&get_body, Req<std::string, "id">>(c); }

}  // namespace vexa::commands
