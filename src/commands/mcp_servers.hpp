#pragma once
// The MCP server commands of the settings screen and the OAuth login.
#include <string>

#include "app/command.hpp"
#include "mcp/config.hpp"
#include "util/runtime.hpp"

namespace vexa::platform {
class CredentialStore;
}

namespace vexa::commands {

CommandOutcome get_mcp_servers(CommandCall& c);
CommandOutcome get_mcp_server(CommandCall& c);
CommandOutcome get_mcp_server_catalog(CommandCall& c);
rt::Task<CommandOutcome> create_mcp_server(CommandCall& c);
rt::Task<CommandOutcome> update_mcp_server(CommandCall& c);
rt::Task<CommandOutcome> delete_mcp_server(CommandCall& c);
rt::Task<CommandOutcome> disconnect_mcp_oauth(CommandCall& c);
// Starts a server that failed to start again now (its failure no longer skips it).
rt::Task<CommandOutcome> retry_mcp_server(CommandCall& c);
rt::Task<CommandOutcome> start_mcp_oauth_login(CommandCall& c);
rt::Task<CommandOutcome> finish_mcp_oauth_login(CommandCall& c);
rt::Task<CommandOutcome> cancel_mcp_oauth_login(CommandCall& c);

// The client map brought in step with the saved servers (the configuration copied under
// its lock first, then the map synchronised under its own).
rt::Task<void> sync_mcp_clients_after_change(AppState& s);

// Deletes the credentials of the current authentication unless the new one keeps them
// (both OAuth under the same credential reference).
Status clear_replaced_mcp_credentials(platform::CredentialStore& store, const std::string& id,
                                      const mcp::McpServerAuth& current, const mcp::McpServerAuth& next);

}  // namespace vexa::commands
