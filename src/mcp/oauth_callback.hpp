#pragma once
// The loopback listener of one pending OAuth login: it takes the browser's redirect on
// "/oauth/mcp/callback", hands the first outcome to the login and shows a fixed page.
#include <cstdint>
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

// Binds 127.0.0.1 on a port the system chooses and serves until `shutdown` is cancelled.
// Answers the bound port; errors name the failed step ("Failed to bind OAuth callback
// listener: ...").
Result<std::uint16_t> spawn_oauth_callback_listener(rt::Executor ex, rt::OneShotSender<OAuthCallbackOutcome> slot,
                                                    CancellationToken shutdown);

}  // namespace vexa::mcp
