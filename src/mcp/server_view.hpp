#pragma once
// The view of a configured MCP server that the UI receives: the configuration with every
// secret left out, and flags and hints in their place (read from the credential store).
#include <string_view>

#include "mcp/config.hpp"
#include "mcp/sign_in.hpp"
#include "mcp/views.hpp"

namespace vexa::platform {
class CredentialStore;
}

namespace vexa::mcp {

McpServerView build_mcp_server_view(platform::CredentialStore& store, const McpServerConfig& cfg);
// An OAuth server whose connections found a new sign-in needed: not connected, with why,
// and for more access the scopes it asks for that its sign-in does not hold.
void apply_sign_in_need(platform::CredentialStore& store, const McpServerConfig& cfg, McpServerView& view,
                        const std::optional<SignInNeed>& need);
McpEnvVarView to_mcp_env_var_view(platform::CredentialStore& store, const McpEnvVar& var);
// A login is in place: the stored credentials parse and hold a token response.
bool has_mcp_oauth_token(platform::CredentialStore& store, std::string_view credential_ref);
bool has_mcp_oauth_client_secret(platform::CredentialStore& store, std::string_view server_id);

}  // namespace vexa::mcp
