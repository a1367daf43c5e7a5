#pragma once
// A configured model connection: an element of `providerConnections` in the app's
// `config.json`, and the record the connection commands answer with. It names the
// credential-store account of its key (`secretRef`), never the key.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace vexa::config {

enum class AuthMode : std::uint8_t { SubscriptionLogin, SubscriptionApiKey, DeveloperApiKey, WorkspaceToken };

struct ProviderConnection {
  std::string id;
  std::string name;
  std::string protocol_id;  // selects the model transport
  std::string provider_id;  // the catalog entry it was made from
  AuthMode auth_mode = AuthMode::DeveloperApiKey;
  std::optional<std::string> base_url;
  std::string secret_ref;  // credential-store account, not the key
  std::string model_id;
  std::optional<std::string> account_label;
  bool enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The connection a conversation takes when its agent names none: the first enabled one.
inline const ProviderConnection* default_provider_connection(const std::vector<ProviderConnection>& connections) {
  auto it = std::find_if(connections.begin(), connections.end(), [](const ProviderConnection& c) { return c.enabled; });
  return it == connections.end() ? nullptr : &*it;
}

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::AuthMode> = enumeration<config::AuthMode>(
    "AuthMode", {"subscription_login", "subscription_api_key", "developer_api_key", "workspace_token"});

template <>
inline constexpr auto describe<config::ProviderConnection> = record<config::ProviderConnection>(
    "ProviderConnection", req("id", &config::ProviderConnection::id), req("name", &config::ProviderConnection::name),
    def("protocolId", &config::ProviderConnection::protocol_id),
    def("providerId", &config::ProviderConnection::provider_id),
    req("authMode", &config::ProviderConnection::auth_mode),
    opt("baseUrl", &config::ProviderConnection::base_url).skip_none().array_required(),
    req("secretRef", &config::ProviderConnection::secret_ref), req("modelId", &config::ProviderConnection::model_id),
    opt("accountLabel", &config::ProviderConnection::account_label).skip_none().array_required(),
    req("enabled", &config::ProviderConnection::enabled), req("createdAt", &config::ProviderConnection::created_at),
    req("updatedAt", &config::ProviderConnection::updated_at));

}  // namespace vexa::json
