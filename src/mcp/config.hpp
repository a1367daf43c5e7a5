#pragma once
// Configured MCP servers (elements of `mcpServers` in the app's `config.json`) and the
// requests that create and change them. The configuration form holds credential-store
// references only; the request form carries the secret values themselves.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace vexa::mcp {

// One environment variable of a stdio server, or one extra header of an HTTP server. A
// secret entry keeps its value in the credential store under `secret_ref`.
struct McpEnvVar {
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> secret_ref;
  bool secret = false;
};

struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::vector<McpEnvVar> env;
};
struct HttpTransport {
  std::string url;
  std::vector<McpEnvVar> headers;
};
using McpServerTransport = std::variant<StdioTransport, HttpTransport>;

struct NoAuth {};
struct BearerTokenAuth {
  std::string secret_ref;
};
struct OAuthAuth {
  std::string credential_ref;
  std::optional<std::string> authorization_server_issuer;
  std::optional<std::string> client_id;
  std::optional<std::string> client_metadata_url;
  std::vector<std::string> scopes;
};
using McpServerAuth = std::variant<NoAuth, BearerTokenAuth, OAuthAuth>;

struct McpServerConfig {
  std::string id;  // also the middle of the server's credential-store accounts
  std::string name;
  bool enabled = true;
  McpServerTransport transport;
  McpServerAuth auth;
  std::string created_at;  // RFC 3339
  std::string updated_at;
};

// The authentication as the interface submits it.
struct BearerTokenAuthRequest {
  std::optional<std::string> token;
};
struct OAuthAuthRequest {
  std::vector<std::string> scopes;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_metadata_url;
};
using McpServerAuthRequest = std::variant<NoAuth, BearerTokenAuthRequest, OAuthAuthRequest>;

// Requests read from the interface. Their transports come without credential-store
// references: a submitted `secretRef` is dropped while reading, since references are
// made here from the server id (below), never taken from outside.
struct CreateMcpServerRequest {
  std::string name;
  bool enabled = false;
  McpServerTransport transport;
  McpServerAuthRequest auth;
};
struct UpdateMcpServerRequest {
  std::string id;
  std::string name;
  bool enabled = false;
  McpServerTransport transport;
  McpServerAuthRequest auth;
};

struct StartMcpOAuthLoginRequest {
  std::optional<std::string> server_id;  // none: a login for a new server
  std::string name;
  bool enabled = true;
  std::string url;
  std::vector<std::string> scopes;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_metadata_url;
};

// Credential-store accounts of a server (service "app.vexa.mcp").
enum class EnvVarPlace { Env, Header };
std::string bearer_token_secret_ref(std::string_view server_id);
std::string oauth_credentials_ref(std::string_view server_id);
std::string oauth_client_secret_ref(std::string_view server_id);
// What came with a secret the authorization server issued at registration (its expiry).
std::string oauth_client_registration_ref(std::string_view server_id);
std::string env_var_secret_ref(std::string_view server_id, EnvVarPlace place, std::string_view key);

// Clears every `secret_ref` of a transport's entries (what request readers do).
void drop_secret_refs(McpServerTransport& transport);

}  // namespace vexa::mcp

namespace vexa::json {

template <>
inline constexpr auto describe<mcp::McpEnvVar> = record<mcp::McpEnvVar>(
    "McpEnvVar", req("key", &mcp::McpEnvVar::key), opt("value", &mcp::McpEnvVar::value).skip_none().secret_value(),
    opt("secretRef", &mcp::McpEnvVar::secret_ref).skip_none(), def("secret", &mcp::McpEnvVar::secret));

template <>
inline constexpr auto describe<mcp::StdioTransport> =
    record<mcp::StdioTransport>("StdioTransport", req("command", &mcp::StdioTransport::command),
                                def("args", &mcp::StdioTransport::args), def("env", &mcp::StdioTransport::env));
template <>
inline constexpr auto describe<mcp::HttpTransport> = record<mcp::HttpTransport>(
    "HttpTransport", req("url", &mcp::HttpTransport::url), def("headers", &mcp::HttpTransport::headers));
template <>
inline constexpr auto describe<mcp::McpServerTransport> = tagged<mcp::McpServerTransport>(
    "McpServerTransport", "type", alt<mcp::StdioTransport>("stdio", "Stdio"), alt<mcp::HttpTransport>("http", "Http"));

template <>
inline constexpr auto describe<mcp::NoAuth> = record<mcp::NoAuth>("NoAuth");
template <>
inline constexpr auto describe<mcp::BearerTokenAuth> =
    record<mcp::BearerTokenAuth>("BearerTokenAuth", req("secret_ref", &mcp::BearerTokenAuth::secret_ref));
template <>
inline constexpr auto describe<mcp::OAuthAuth> =
    record<mcp::OAuthAuth>("OAuthAuth", req("credential_ref", &mcp::OAuthAuth::credential_ref),
                           opt("authorization_server_issuer", &mcp::OAuthAuth::authorization_server_issuer).skip_none(),
                           opt("client_id", &mcp::OAuthAuth::client_id).skip_none(),
                           opt("client_metadata_url", &mcp::OAuthAuth::client_metadata_url).skip_none(),
                           def("scopes", &mcp::OAuthAuth::scopes));
template <>
inline constexpr auto describe<mcp::McpServerAuth> = tagged<mcp::McpServerAuth>(
    "McpServerAuth", "type", alt<mcp::NoAuth>("none", "None"), alt<mcp::BearerTokenAuth>("bearer_token", "BearerToken"),
    alt<mcp::OAuthAuth>("oauth", "OAuth"));

template <>
inline constexpr auto describe<mcp::McpServerConfig> = record<mcp::McpServerConfig>(
    "McpServerConfig", req("id", &mcp::McpServerConfig::id), req("name", &mcp::McpServerConfig::name),
    def(
        "enabled", &mcp::McpServerConfig::enabled, +[](bool& v) { v = true; }),
    req("transport", &mcp::McpServerConfig::transport), def("auth", &mcp::McpServerConfig::auth),
    req("created_at", &mcp::McpServerConfig::created_at), req("updated_at", &mcp::McpServerConfig::updated_at));

template <>
inline constexpr auto describe<mcp::BearerTokenAuthRequest> = record<mcp::BearerTokenAuthRequest>(
    "BearerTokenAuthRequest", opt("token", &mcp::BearerTokenAuthRequest::token).secret_value());
template <>
inline constexpr auto describe<mcp::OAuthAuthRequest> =
    record<mcp::OAuthAuthRequest>("OAuthAuthRequest", def("scopes", &mcp::OAuthAuthRequest::scopes),
                                  opt("client_id", &mcp::OAuthAuthRequest::client_id),
                                  opt("client_secret", &mcp::OAuthAuthRequest::client_secret).secret_value(),
                                  opt("client_metadata_url", &mcp::OAuthAuthRequest::client_metadata_url));
template <>
inline constexpr auto describe<mcp::McpServerAuthRequest> = tagged<mcp::McpServerAuthRequest>(
    "McpServerAuthRequest", "type", alt<mcp::NoAuth>("none", "None"),
    alt<mcp::BearerTokenAuthRequest>("bearer_token", "BearerToken"), alt<mcp::OAuthAuthRequest>("oauth", "OAuth"));

template <>
inline constexpr auto describe<mcp::CreateMcpServerRequest> = record<mcp::CreateMcpServerRequest>(
    "CreateMcpServerRequest", req("name", &mcp::CreateMcpServerRequest::name),
    req("enabled", &mcp::CreateMcpServerRequest::enabled), req("transport", &mcp::CreateMcpServerRequest::transport),
    def("auth", &mcp::CreateMcpServerRequest::auth));
template <>
inline constexpr auto describe<mcp::UpdateMcpServerRequest> = record<mcp::UpdateMcpServerRequest>(
    "UpdateMcpServerRequest", req("id", &mcp::UpdateMcpServerRequest::id),
    req("name", &mcp::UpdateMcpServerRequest::name), req("enabled", &mcp::UpdateMcpServerRequest::enabled),
    req("transport", &mcp::UpdateMcpServerRequest::transport), def("auth", &mcp::UpdateMcpServerRequest::auth));

template <>
inline constexpr auto describe<mcp::StartMcpOAuthLoginRequest> = record<mcp::StartMcpOAuthLoginRequest>(
    "StartMcpOAuthLoginRequest", opt("serverId", &mcp::StartMcpOAuthLoginRequest::server_id),
    req("name", &mcp::StartMcpOAuthLoginRequest::name),
    def(
        "enabled", &mcp::StartMcpOAuthLoginRequest::enabled, +[](bool& v) { v = true; }),
    req("url", &mcp::StartMcpOAuthLoginRequest::url), def("scopes", &mcp::StartMcpOAuthLoginRequest::scopes),
    opt("clientId", &mcp::StartMcpOAuthLoginRequest::client_id),
    opt("clientSecret", &mcp::StartMcpOAuthLoginRequest::client_secret).secret_value(),
    opt("clientMetadataUrl", &mcp::StartMcpOAuthLoginRequest::client_metadata_url));

// The two change requests read as their records, then lose any submitted reference.
template <>
struct Codec<mcp::CreateMcpServerRequest> {
  static void read(const Node& n, Ctx& c, mcp::CreateMcpServerRequest& out) {
    read_record(n, c, out);
    mcp::drop_secret_refs(out.transport);
  }
};
template <>
struct Codec<mcp::UpdateMcpServerRequest> {
  static void read(const Node& n, Ctx& c, mcp::UpdateMcpServerRequest& out) {
    read_record(n, c, out);
    mcp::drop_secret_refs(out.transport);
  }
};

}  // namespace vexa::json
