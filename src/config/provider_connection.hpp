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

// The first enabled connection: what a new workspace's agent is given, and what an agent
// runs on when none of its own is usable.
inline const ProviderConnection* default_provider_connection(const std::vector<ProviderConnection>& connections) {
  auto it = std::find_if(connections.begin(), connections.end(), [](const ProviderConnection& c) { return c.enabled; });
  return it == connections.end() ? nullptr : &*it;
}

// The connection an agent runs on, wherever it runs (its conversation, a task given to it,
// its schedule): the first of its ids that names an enabled connection, else the default;
// none only when no connection is enabled. An agent made before any connection existed
// names none and so runs on the default, as its conversation does.
inline const ProviderConnection* agent_provider_connection(const std::vector<ProviderConnection>& connections,
                                                           const std::vector<std::string>& agent_ids) {
  for (const auto& id : agent_ids) {
    auto it = std::find_if(connections.begin(), connections.end(),
                           [&](const ProviderConnection& c) { return c.id == id && c.enabled; });
    if (it != connections.end()) return &*it;
  }
  return default_provider_connection(connections);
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
