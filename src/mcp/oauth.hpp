#pragma once
// OAuth for remote MCP servers: the stored credentials, metadata discovery, client
// identification (pre-registered, client ID metadata document, dynamic registration),
// PKCE authorization URLs, the code exchange, and the access token of each request with
// its refresh (one refresh at a time per credential).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/config.hpp"
#include "mcp/sign_in.hpp"
#include "util/http.hpp"
#include "util/result.hpp"

namespace vexa::platform {
class CredentialStore;
}

namespace vexa::mcp {

inline constexpr std::string_view kOAuthLog = "vexa_lib::mcp::oauth";
inline constexpr std::string_view kOAuthCallbackPath = "/oauth/mcp/callback";
inline constexpr std::string_view kClientName = "VEXA";
// The application's client ID metadata document (named to authorization servers, not served here).
inline constexpr std::string_view kDefaultClientMetadataUrl = "https://vexa.app/auth/client-metadata.json";

// The stored-credentials record, kept as compact JSON under the server's credential_ref.
struct StoredOAuthCredentials {
  std::string client_id;
  std::optional<nlohmann::json> token_response;  // RFC 6749 §5.1, as received
  std::vector<std::string> granted_scopes;
  std::optional<std::int64_t> token_received_at;  // seconds since the epoch
};

std::string write_oauth_credentials(const StoredOAuthCredentials& c);
// Errors: "Internal error: Invalid stored OAuth credentials: <parser text>" and the
// credential store's own text after "Internal error: ".
Result<std::optional<StoredOAuthCredentials>> read_mcp_oauth_credentials(platform::CredentialStore& store,
                                                                         std::string_view credential_ref);

// What a secret issued at registration came with (RFC 7591 §3.2.1), kept beside the
// secret under the server's oauth_client_registration_ref.
struct ClientRegistration {
  std::int64_t client_secret_expires_at = 0;  // seconds since the epoch; 0: it never expires
  std::optional<std::string> token_endpoint_auth_method;
};
std::string write_client_registration(const ClientRegistration& r);
// None when the text is not such a record.
std::optional<ClientRegistration> read_client_registration(std::string_view text);

struct AuthorizationServerMetadata {
  nlohmann::json document;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::string issuer;  // a document without one is not used (RFC 8414 §2)
  // Of the protected resource, not the authorization server: the `resource` its metadata
  // names, the `scope` of its 401 challenge and its `scopes_supported`.
  std::optional<std::string> resource;
  std::vector<std::string> challenge_scopes;
  std::vector<std::string> scopes_supported;
};

// RFC 9728 then RFC 8414 / OpenID discovery from the server URL; "No authorization
// support detected" when nothing is found.
boost::asio::awaitable<Result<AuthorizationServerMetadata>> discover_oauth_metadata(std::string server_url);

struct OAuthClientConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  // How the secret goes to the token endpoint when the registration named it.
  std::optional<std::string> token_endpoint_auth_method;
};

// The scopes a login asks for when the user typed none: the `scope` of the server's 401
// challenge, else the resource's `scopes_supported`.
std::vector<std::string> default_login_scopes(const AuthorizationServerMetadata& m);
// `held` followed by what `more` adds, each scope once.
std::vector<std::string> scope_union(std::vector<std::string> held, const std::vector<std::string>& more);
// What a login for a server asks for, given what the user typed, the new sign-in the server
// needs and the scopes its stored sign-in holds: more access adds the named scopes to those
// typed and held; otherwise what was typed, else what the server's challenge named. None:
// the discovery's default_login_scopes.
std::vector<std::string> login_scopes(std::vector<std::string> typed, const std::optional<SignInNeed>& need,
                                      const std::vector<std::string>& held);
// The resource indicator of a server (RFC 8707): the resource its metadata names, else its
// URL in canonical form (lower-case scheme and host, no fragment, no lone "/" path).
std::string resource_indicator(const AuthorizationServerMetadata& m, std::string_view server_url);
// The value of parameter `name` in the first WWW-Authenticate challenge that has it.
std::optional<std::string> challenge_param(const http::Headers& headers, std::string_view name);

// The authorization manager of one server URL: it carries no tokens of its own and loads
// and saves them through the credential store under its credential reference.
class AuthorizationManager {
 public:
  AuthorizationManager(std::string server_url, std::shared_ptr<platform::CredentialStore> store,
                       std::string credential_ref);

  const std::string& server_url() const { return server_url_; }
  void set_metadata(AuthorizationServerMetadata m);
  // Where the manager says that the server needs a new sign-in.
  void report_to(std::shared_ptr<SignInSlot> slot) { sign_in_ = std::move(slot); }
  const std::optional<AuthorizationServerMetadata>& metadata() const { return metadata_; }
  // Checks the endpoints of the metadata ("OAuth error: Invalid authorization URL: ...").
  Status configure_client(OAuthClientConfig config);
  const std::optional<OAuthClientConfig>& client() const { return client_; }

  // The authorization URL with a fresh state and PKCE challenge; the verifier is kept
  // under the state for the exchange, and the state is written to `state` when given.
  Result<std::string> authorization_url(const std::vector<std::string>& scopes, std::string* state = nullptr);
  // Trades the code for tokens and saves them ("Internal error: Authorization state not found").
  boost::asio::awaitable<Status> exchange_code(std::string code, std::string state);
  // The stored credentials (for the client id after a login).
  Result<std::optional<StoredOAuthCredentials>> load_credentials() const;
  // A token for the next request, refreshed first when less than 30 s of it remain; none
  // when no sign-in is stored (the request then goes without one, and the server's 401
  // challenge tells what a sign-in needs).
  boost::asio::awaitable<Result<std::optional<std::string>>> access_token();
  // The server refused `refused` (401, RFC 6750 §3.1): the token to send the request once
  // more with, refreshed unless another request already did. A refresh the authorization
  // server refuses means a new sign-in.
  boost::asio::awaitable<Result<std::string>> renew(std::string refused);
  // The last word on a request the server refused (401, or 403 that names
  // insufficient_scope): the new sign-in it needs is reported, and the failure text says so.
  std::string refused(int status, const http::Headers& headers, std::string text, bool with_token);

 private:
  // `rejected` is set when the authorization server answered with an OAuth error.
  boost::asio::awaitable<Result<nlohmann::json>> token_request(std::vector<std::pair<std::string, std::string>> form,
                                                               bool* rejected = nullptr);
  boost::asio::awaitable<Result<std::string>> refresh(StoredOAuthCredentials c, std::string why);
  Status save(const StoredOAuthCredentials& c) const;
  void need_sign_in(SignInNeed need);

  std::string server_url_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::string credential_ref_;
  std::optional<AuthorizationServerMetadata> metadata_;
  std::optional<OAuthClientConfig> client_;
  std::string resource_;
  std::shared_ptr<SignInSlot> sign_in_;
  std::mutex verifiers_mutex_;
  std::unordered_map<std::string, std::string> verifiers_;  // state → PKCE verifier
};

// What a connect needs for an OAuth server: checks, stored client id, discovery, the
// client configured with the stored client secret (refused once it has expired). A new
// sign-in it finds needed goes to `sign_in` too.
boost::asio::awaitable<Result<std::shared_ptr<AuthorizationManager>>> build_mcp_oauth_manager(
    McpServerConfig server, std::shared_ptr<platform::CredentialStore> store,
    std::shared_ptr<SignInSlot> sign_in = nullptr);

struct PreparedMcpOAuthAuthorization {
  std::shared_ptr<AuthorizationManager> authorization_manager;
  std::string authorization_url;
  std::string redirect_uri;
  std::string authorization_server_issuer;
  bool client_typed = false;  // the client id came from the user, not from this login
  // A secret the authorization server issued at registration, and what came with it.
  std::optional<std::string> issued_client_secret;
  ClientRegistration registration;
  // The metadata's authorization_response_iss_parameter_supported is true: a redirect
  // without `iss` is refused (RFC 9207 §2.4).
  bool iss_parameter_supported = false;
  std::string state;  // drawn for the authorization URL; the callback must carry it
};

// Whether a redirect's `iss` lets the login go on to the code exchange (RFC 9207): equal
// to the authorization server's issuer byte for byte when present, and present when the
// server's metadata says it sends one. The error is the user's message.
Status check_callback_issuer(const PreparedMcpOAuthAuthorization& authorization, const std::optional<std::string>& iss);

// `scopes`: what the user typed; none asks for default_login_scopes.
boost::asio::awaitable<Result<PreparedMcpOAuthAuthorization>> prepare_mcp_oauth_authorization(
    std::shared_ptr<platform::CredentialStore> store, std::string credential_ref, std::string server_url,
    std::vector<std::string> scopes, std::string redirect_uri, std::optional<std::string> client_id,
    std::optional<std::string> client_secret, std::optional<std::string> client_metadata_url);

// "abc" for the PKCE S256 challenge of a verifier (base64url, no padding).
std::string pkce_challenge(std::string_view verifier);

}  // namespace vexa::mcp
