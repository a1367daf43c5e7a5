/*
 * Builds the credential-store account names of a server's secrets from its id under one shared
 * prefix, and strips such references from a transport.
 */
#include "mcp/config.hpp"

namespace vexa::mcp {

namespace {
std::string account(std::string_view server_id) { return "mcp-server::" + std::string(server_id); }
}  // namespace

std::string bearer_token_secret_ref(std::string_view server_id) { return account(server_id) + "::bearer"; }

std::string oauth_credentials_ref(std::string_view server_id) { return account(server_id) + "::oauth-credentials"; }

std::string oauth_client_secret_ref(std::string_view server_id) { return account(server_id) + "::oauth-client-secret"; }

std::string oauth_client_registration_ref(std::string_view server_id) {
  return account(server_id) + "::oauth-client-registration";
}

std::string env_var_secret_ref(std::string_view server_id, EnvVarPlace place, std::string_view key) {
  // The place is part of the name, so a variable and a header with the same key stay apart: id
  // "s1", Header, "X-Key" gives "mcp-server::s1::header::X-Key".
  return account(server_id) + (place == EnvVarPlace::Env ? "::env::" : "::header::") + std::string(key);
}

void drop_secret_refs(McpServerTransport& transport) {
  auto clear = [](std::vector<McpEnvVar>& entries) {
    for (auto& e : entries) e.secret_ref.reset();
  };
  std::visit(
      [&](auto& t) {
        // Only the references go; keys, values and the secret flag stay as they were.
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, StdioTransport>) clear(t.env);
        else clear(t.headers);
      },
      transport);
}

}  // namespace vexa::mcp
