#pragma once
// The loopback listener of one pending OAuth login: it takes the browser's redirect on
// "/oauth/mcp/callback", hands the first outcome to the login and shows a fixed page.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.hpp"
#include "util/oneshot.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace vexa::mcp {

struct OAuthCallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> iss;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

struct OAuthCallbackOutcome {
  bool success = false;
  std::string code;
  std::string state;
  std::optional<std::string> iss;
  std::string message;  // of a failure
};

// The query decoded as a form; a parameter given twice is refused.
Result<OAuthCallbackQuery> decode_oauth_callback_query(std::string_view query);
OAuthCallbackOutcome check_oauth_callback(OAuthCallbackQuery query);

extern const std::string_view kOAuthCallbackPage;

// The state a login's callback must carry. The login hands it over once its authorization
// URL has drawn it; until then every callback is refused.
class OAuthCallbackState {
 public:
  void expect(std::string state);
  bool matches(const std::optional<std::string>& given) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> expected_;
};

struct OAuthCallbackListener {
  std::uint16_t port = 0;
  std::shared_ptr<OAuthCallbackState> state;
};

// How long a login's listener serves when nobody stops it.
inline constexpr std::chrono::seconds kOAuthCallbackLifetime{600};

// Binds 127.0.0.1 on a port the system chooses and serves until `shutdown` is cancelled or
// `lifetime` has passed; then a login still waiting is told "OAuth login timed out". Only
// a request with the login's state, sent by a program of this user's, reaches the login:
// others get 400 (another user's 403) and the listener keeps waiting. Errors name the
// failed step ("Failed to bind OAuth callback listener: ...").
Result<OAuthCallbackListener> spawn_oauth_callback_listener(rt::Executor ex,
                                                            rt::OneShotSender<OAuthCallbackOutcome> slot,
                                                            CancellationToken shutdown,
                                                            std::chrono::seconds lifetime = kOAuthCallbackLifetime);

}  // namespace vexa::mcp
