/*
 * Moves three request shapes between JSON and C++: plain structs, each paired further down with a
 * `describe` record that ties its fields to camelCase member names. Plain fields are listed with
 * `req` and the std::optional ones with `opt`, so a change of a field's type calls for a change of
 * its entry. A new field stays out of the JSON until its record lists it too. The two functions
 * serve the connections themselves: one reads an auth mode, the other derives where a key is
 * stored.
 */
#pragma once
// The requests that create and change configured model connections. The key itself never
// enters a connection: it arrives as `apiKey` in a request and is kept in the credential
// store under the account `secretRef` names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/provider_connection.hpp"
#include "json/codec.hpp"
#include "util/result.hpp"

namespace vexa::assistant::providers {

// The connection itself is configuration (config/provider_connection.hpp).
using config::AuthMode;
using config::ProviderConnection;

// Has neither an id nor an enabled flag, so a sender cannot choose either; the update request
// below has both.
struct CreateProviderConnectionRequest {
  std::string name;
  std::string protocol_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> api_key;
  std::optional<AuthMode> auth_mode;
  std::optional<std::string> base_url;
  std::string model_id;
  std::optional<std::string> account_label;
};

// Names its target by `id` and repeats the create request's fields, so a member added to one
// usually belongs in the other, and in both records.
struct UpdateProviderConnectionRequest {
  std::string id;
  std::string name;
  std::string protocol_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> api_key;
  std::optional<AuthMode> auth_mode;
  std::optional<std::string> base_url;
  std::string model_id;
  std::optional<std::string> account_label;
  // The default holds for a request built in C++ without naming the field; the record lists the
  // member with `req`, not `opt`.
  bool enabled = false;
};

// Only the protocol is a plain field. Without a `connection_id` the request can still describe a
// provider by its address and key.
struct ProbeModelsRequest {
  std::string protocol_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
};

// An optional auth mode from a parsed value: null is none; otherwise the mode string or
// its one-member object form.
Result<std::optional<AuthMode>> deserialize_auth_mode(const json::Node& value);

// The credential-store account of a connection's key (service "app.vexa.providers"),
// made from the connection's id.
std::string provider_secret_ref(std::string_view connection_id);

}  // namespace vexa::assistant::providers

namespace vexa::json {

// The strings are the wire names: `protocol_id` travels as "protocolId". Renaming a C++ field
// leaves the JSON as it was, while changing a string breaks whoever sends the old name.
template <>
inline constexpr auto describe<assistant::providers::CreateProviderConnectionRequest> =
    record<assistant::providers::CreateProviderConnectionRequest>(
        "CreateProviderConnectionRequest", req("name", &assistant::providers::CreateProviderConnectionRequest::name),
        req("protocolId", &assistant::providers::CreateProviderConnectionRequest::protocol_id),
        opt("providerId", &assistant::providers::CreateProviderConnectionRequest::provider_id),
        opt("apiKey", &assistant::providers::CreateProviderConnectionRequest::api_key).secret_value(),
        opt("authMode", &assistant::providers::CreateProviderConnectionRequest::auth_mode),
        opt("baseUrl", &assistant::providers::CreateProviderConnectionRequest::base_url),
        req("modelId", &assistant::providers::CreateProviderConnectionRequest::model_id),
        opt("accountLabel", &assistant::providers::CreateProviderConnectionRequest::account_label));

// Shared fields keep the create record's member names. `secret_value()` must stay on "apiKey": it
// is what sets the key apart from ordinary texts such as "baseUrl".
template <>
inline constexpr auto describe<assistant::providers::UpdateProviderConnectionRequest> =
    record<assistant::providers::UpdateProviderConnectionRequest>(
        "UpdateProviderConnectionRequest", req("id", &assistant::providers::UpdateProviderConnectionRequest::id),
        req("name", &assistant::providers::UpdateProviderConnectionRequest::name),
        req("protocolId", &assistant::providers::UpdateProviderConnectionRequest::protocol_id),
        opt("providerId", &assistant::providers::UpdateProviderConnectionRequest::provider_id),
        opt("apiKey", &assistant::providers::UpdateProviderConnectionRequest::api_key).secret_value(),
        opt("authMode", &assistant::providers::UpdateProviderConnectionRequest::auth_mode),
        opt("baseUrl", &assistant::providers::UpdateProviderConnectionRequest::base_url),
        req("modelId", &assistant::providers::UpdateProviderConnectionRequest::model_id),
        opt("accountLabel", &assistant::providers::UpdateProviderConnectionRequest::account_label),
        req("enabled", &assistant::providers::UpdateProviderConnectionRequest::enabled));

// The protocol is the one `req` entry here, matching the struct's single non-optional field.
template <>
inline constexpr auto describe<assistant::providers::ProbeModelsRequest> =
    record<assistant::providers::ProbeModelsRequest>(
        "ProbeModelsRequest", req("protocolId", &assistant::providers::ProbeModelsRequest::protocol_id),
        opt("connectionId", &assistant::providers::ProbeModelsRequest::connection_id),
        opt("providerId", &assistant::providers::ProbeModelsRequest::provider_id),
        opt("baseUrl", &assistant::providers::ProbeModelsRequest::base_url),
        opt("apiKey", &assistant::providers::ProbeModelsRequest::api_key).secret_value());

}  // namespace vexa::json
