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

struct AuthorizationServerMetadata {
  nlohmann::json document;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> issuer;
};

// RFC 9728 then RFC 8414 / OpenID discovery from the server URL; "No authorization
// support detected" when nothing is found.
boost::asio::awaitable<Result<AuthorizationServerMetadata>> discover_oauth_metadata(std::string server_url);

struct OAuthClientConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
};

// The authorization manager of one server URL: it carries no tokens of its own and loads
// and saves them through the credential store under its credential reference.
class AuthorizationManager {
 public:
  AuthorizationManager(std::string server_url, std::shared_ptr<platform::CredentialStore> store,
                       std::string credential_ref);

  const std::string& server_url() const { return server_url_; }
  void set_metadata(AuthorizationServerMetadata m) { metadata_ = std::move(m); }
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
  // A token for the next request, refreshed first when less than 30 s of it remain;
  // "OAuth authorization required" without stored tokens.
  boost::asio::awaitable<Result<std::string>> access_token();

 private:
  boost::asio::awaitable<Result<nlohmann::json>> token_request(std::vector<std::pair<std::string, std::string>> form);
  Status save(const StoredOAuthCredentials& c) const;

  std::string server_url_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::string credential_ref_;
  std::optional<AuthorizationServerMetadata> metadata_;
  std::optional<OAuthClientConfig> client_;
  std::mutex verifiers_mutex_;
  std::unordered_map<std::string, std::string> verifiers_;  // state → PKCE verifier
};

// What a connect needs for an OAuth server: checks, stored client id, discovery, the
// client configured with the stored client secret.
boost::asio::awaitable<Result<std::shared_ptr<AuthorizationManager>>> build_mcp_oauth_manager(
    McpServerConfig server, std::shared_ptr<platform::CredentialStore> store);

struct PreparedMcpOAuthAuthorization {
  std::shared_ptr<AuthorizationManager> authorization_manager;
  std::string authorization_url;
  std::string redirect_uri;
  std::optional<std::string> authorization_server_issuer;
  // The metadata's authorization_response_iss_parameter_supported is true: a redirect
  // without `iss` is refused (RFC 9207 §2.4).
  bool iss_parameter_supported = false;
  std::string state;  // drawn for the authorization URL; the callback must carry it
};

// Whether a redirect's `iss` lets the login go on to the code exchange (RFC 9207): equal
// to the authorization server's issuer byte for byte when both are known, and present
// when the server's metadata says it sends one. The error is the user's message.
Status check_callback_issuer(const PreparedMcpOAuthAuthorization& authorization, const std::optional<std::string>& iss);

boost::asio::awaitable<Result<PreparedMcpOAuthAuthorization>> prepare_mcp_oauth_authorization(
    std::shared_ptr<platform::CredentialStore> store, std::string credential_ref, std::string server_url,
    std::vector<std::string> scopes, std::string redirect_uri, std::optional<std::string> client_id,
    std::optional<std::string> client_secret, std::optional<std::string> client_metadata_url);

// "abc" for the PKCE S256 challenge of a verifier (base64url, no padding).
std::string pkce_challenge(std::string_view verifier);

}  // namespace vexa::mcp
