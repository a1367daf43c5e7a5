#pragma once
// The OAuth logins started and not yet finished or cancelled, in memory only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/oauth.hpp"
#include "mcp/oauth_callback.hpp"

namespace vexa::mcp {

struct PendingMcpOAuthLogin {
  std::string login_id;
  std::string server_id;
  std::string name;
  std::string url;
  std::vector<std::string> scopes;
  std::optional<std::string> existing_server_id;
  std::optional<std::string> client_metadata_url;
  std::optional<std::string> client_secret;
  bool enabled = true;
  PreparedMcpOAuthAuthorization authorization;
  std::string redirect_uri;
  CancellationToken shutdown;  // stops the login's callback listener
  std::shared_ptr<rt::OneShotReceiver<OAuthCallbackOutcome>> callback;
};

struct McpOAuthLoginRegistry {
  rt::AsyncMutex mutex;
  std::map<std::string, PendingMcpOAuthLogin> logins;
  // Logins a finish has taken and waits on: a cancel stops their listener all the same.
  std::map<std::string, CancellationToken> finishing;
  // How long a login waits for its redirect (shorter in tests).
  std::chrono::seconds lifetime = kOAuthCallbackLifetime;
};

}  // namespace vexa::mcp
