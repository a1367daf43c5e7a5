/*
 * Reads an auth mode through the JSON codec and forms a key's credential-store account by
 * prefixing the connection id.
 */
#include "assistant/providers/connection.hpp"

namespace vexa::assistant::providers {

Result<std::optional<AuthMode>> deserialize_auth_mode(const json::Node& value) {
  return json::from_node<std::optional<AuthMode>>(value);
}

std::string provider_secret_ref(std::string_view connection_id) {
  return "provider-connection::" + std::string(connection_id);
}

}  // namespace vexa::assistant::providers
