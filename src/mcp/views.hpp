/*
 * Carries MCP server data as plain structs and maps each one to JSON through a describe
 * specialization further down. McpServerView is the root for one server: it holds one transport
 * variant and one auth variant, and either transport holds a list of McpEnvVarView entries. The
 * structs have no logic, so whoever fills them must keep the rules between fields. A new member
 * also needs an entry in its type's description to be part of the JSON mapping.
 */
#pragma once
// What the MCP server commands send to the UI: server views (credentials replaced by flags
// and hints), a started OAuth login and the built-in catalog of remote servers.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace vexa::mcp {

// Whoever fills this must leave value empty when secret is true, because the description below
// passes value on without looking at secret.
struct McpEnvVarView {
  std::string key;
  std::optional<std::string> value;  // always null for a secret entry
  bool secret = false;
  std::optional<std::string> hint;
};

struct StdioTransportView {
  std::string command;
  std::vector<std::string> args;
  std::vector<McpEnvVarView> env;
};
struct HttpTransportView {
  std::string url;
  std::vector<McpEnvVarView> headers;
};
using McpServerTransportView = std::variant<StdioTransportView, HttpTransportView>;

struct NoAuthStatus {};
// Has one flag and no field for the token itself, so the token cannot reach the UI through this
// type.
struct BearerTokenAuthStatus {
  bool has_secret = false;
};
// The defaults describe a server that nobody has signed in to. connected and needs_login are
// separate fields: setting one leaves the other as it was, so code that reports a finished sign-in
// has to set both.
struct OAuthAuthStatus {
  bool connected = false;
  bool needs_login = true;
  std::optional<std::string> authorization_server_issuer;
  std::vector<std::string> scopes;
  bool client_id_configured = false;
  bool client_secret_configured = false;
  std::optional<std::string> client_metadata_url;
  // Why a new sign-in is needed, when the server's connections found one needed.
  std::optional<std::string> last_error;
  // The scopes the server asks for beyond those granted (more access needed).
  std::vector<std::string> needed_scopes;
};
using McpAuthStatus = std::variant<NoAuthStatus, BearerTokenAuthStatus, OAuthAuthStatus>;

struct McpServerView {
  std::string id;
  std::string name;
  bool enabled = false;
  // A variant left unset holds its first alternative: here a stdio transport with an empty
  // command, and for auth NoAuthStatus. Reordering the alternatives would change these defaults.
  McpServerTransportView transport;
  McpAuthStatus auth;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  std::optional<std::string> warning;
  // The last failure to connect to the server or list its tools, until one succeeds.
  std::optional<std::string> connection_error;
};

struct McpOAuthLogin {
  std::string login_id;
  std::string server_id;
  std::string authorization_url;
  std::string expires_at;  // RFC 3339
};

struct McpCatalogEntry {
  std::string id;
  std::string display_name;
  std::string description;
  std::string category;
  std::string endpoint_url;
  // Plain text, not the McpAuthStatus variant, so the compiler does not check its values.
  std::string auth_mode;
  std::string logo_asset;
  std::vector<std::string> suggested_scopes;
  std::optional<std::string> notes;
};

}  // namespace vexa::mcp

namespace vexa::json {

namespace mv = vexa::mcp;

// The JSON keys are literals tied to member pointers, so reordering the struct's members does not
// change them, while editing a literal changes what the UI has to read. Descriptions of parts come
// before those of the types that hold them, since C++ wants a specialization declared before any
// use that would instantiate the general template.
template <>
inline constexpr auto describe<mv::McpEnvVarView> = record<mv::McpEnvVarView>(
    "McpEnvVarView", req("key", &mv::McpEnvVarView::key), opt("value", &mv::McpEnvVarView::value),
    req("secret", &mv::McpEnvVarView::secret), opt("hint", &mv::McpEnvVarView::hint));

template <>
inline constexpr auto describe<mv::StdioTransportView> = record<mv::StdioTransportView>(
    "StdioTransportView", req("command", &mv::StdioTransportView::command), req("args", &mv::StdioTransportView::args),
    req("env", &mv::StdioTransportView::env));
template <>
inline constexpr auto describe<mv::HttpTransportView> = record<mv::HttpTransportView>(
    "HttpTransportView", req("url", &mv::HttpTransportView::url), req("headers", &mv::HttpTransportView::headers));
// The string beside each alternative tells the UI which shape it got, "stdio" or "http". A new
// transport needs both a variant alternative and an alt entry here.
template <>
inline constexpr auto describe<mv::McpServerTransportView> =
    tagged<mv::McpServerTransportView>("McpServerTransportView", "type", alt<mv::StdioTransportView>("stdio", "Stdio"),
                                       alt<mv::HttpTransportView>("http", "Http"));

template <>
inline constexpr auto describe<mv::NoAuthStatus> = record<mv::NoAuthStatus>("NoAuthStatus");
template <>
inline constexpr auto describe<mv::BearerTokenAuthStatus> = record<mv::BearerTokenAuthStatus>(
    "BearerTokenAuthStatus", req("has_secret", &mv::BearerTokenAuthStatus::has_secret));
// Keys here are snake_case, such as "needs_login", while the McpServerView around them uses
// camelCase, such as "createdAt". The UI reads both spellings, so a change must be made on both
// sides.
template <>
inline constexpr auto describe<mv::OAuthAuthStatus> = record<mv::OAuthAuthStatus>(
    "OAuthAuthStatus", req("connected", &mv::OAuthAuthStatus::connected),
    req("needs_login", &mv::OAuthAuthStatus::needs_login),
    opt("authorization_server_issuer", &mv::OAuthAuthStatus::authorization_server_issuer),
    req("scopes", &mv::OAuthAuthStatus::scopes),
    req("client_id_configured", &mv::OAuthAuthStatus::client_id_configured),
    req("client_secret_configured", &mv::OAuthAuthStatus::client_secret_configured),
    opt("client_metadata_url", &mv::OAuthAuthStatus::client_metadata_url),
    opt("last_error", &mv::OAuthAuthStatus::last_error), req("needed_scopes", &mv::OAuthAuthStatus::needed_scopes));
template <>
inline constexpr auto describe<mv::McpAuthStatus> = tagged<mv::McpAuthStatus>(
    "McpAuthStatus", "type", alt<mv::NoAuthStatus>("none", "None"),
    alt<mv::BearerTokenAuthStatus>("bearer_token", "BearerToken"), alt<mv::OAuthAuthStatus>("oauth", "OAuth"));

// Only warning and connectionError carry skip_none(); the other optional fields in this header,
// such as hint and notes, do not.
template <>
inline constexpr auto describe<mv::McpServerView> = record<mv::McpServerView>(
    "McpServerView", req("id", &mv::McpServerView::id), req("name", &mv::McpServerView::name),
    req("enabled", &mv::McpServerView::enabled), req("transport", &mv::McpServerView::transport),
    req("auth", &mv::McpServerView::auth), req("createdAt", &mv::McpServerView::created_at),
    req("updatedAt", &mv::McpServerView::updated_at), opt("warning", &mv::McpServerView::warning).skip_none(),
    opt("connectionError", &mv::McpServerView::connection_error).skip_none());

template <>
inline constexpr auto describe<mv::McpOAuthLogin> = record<mv::McpOAuthLogin>(
    "McpOAuthLogin", req("loginId", &mv::McpOAuthLogin::login_id), req("serverId", &mv::McpOAuthLogin::server_id),
    req("authorizationUrl", &mv::McpOAuthLogin::authorization_url), req("expiresAt", &mv::McpOAuthLogin::expires_at));

// suggestedScopes is required because an entry without suggestions still has a list, an empty one.
template <>
inline constexpr auto describe<mv::McpCatalogEntry> = record<mv::McpCatalogEntry>(
    "McpCatalogEntry", req("id", &mv::McpCatalogEntry::id), req("displayName", &mv::McpCatalogEntry::display_name),
    req("description", &mv::McpCatalogEntry::description), req("category", &mv::McpCatalogEntry::category),
    req("endpointUrl", &mv::McpCatalogEntry::endpoint_url), req("authMode", &mv::McpCatalogEntry::auth_mode),
    req("logoAsset", &mv::McpCatalogEntry::logo_asset), req("suggestedScopes", &mv::McpCatalogEntry::suggested_scopes),
    opt("notes", &mv::McpCatalogEntry::notes));

}  // namespace vexa::json
