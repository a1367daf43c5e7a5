#pragma once
// The view of a configured MCP server that the UI receives: the configuration with every
// secret left out, and flags and hints in their place (read from the credential store).
#include <string_view>

#include "mcp/config.hpp"
#include "mcp/views.hpp"

namespace vexa::platform {
class CredentialStore;
}

namespace vexa::mcp {

McpServerView build_mcp_server_view(platform::CredentialStore& store, const McpServerConfig& cfg);
McpEnvVarView to_mcp_env_var_view(platform::CredentialStore& store, const McpEnvVar& var);
// A login is in place: the stored credentials parse and hold a token response.
bool has_mcp_oauth_token(platform::CredentialStore& store, std::string_view credential_ref);
bool has_mcp_oauth_client_secret(platform::CredentialStore& store, std::string_view server_id);

}  // namespace vexa::mcp
