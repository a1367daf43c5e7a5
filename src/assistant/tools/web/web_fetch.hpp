#pragma once
// `web_fetch`: reads one public web page. Every hop's host is checked (by name and by
// every address it resolves to), the connection is pinned to the checked addresses,
// redirects are followed by hand, and HTML comes back as Markdown.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "assistant/tools/params/params.hpp"
#include "assistant/tools/web/web_common.hpp"
#include "util/http.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

inline constexpr std::uint64_t kWebFetchDefaultChars = 20'000;
inline constexpr std::uint64_t kWebFetchMaxChars = 100'000;
inline constexpr std::uint64_t kWebFetchDefaultTimeoutMs = 15'000;
inline constexpr std::uint64_t kWebFetchMaxTimeoutMs = 30'000;
inline constexpr std::uint64_t kWebFetchMaxBodyBytes = 400'000;
inline constexpr int kWebFetchMaxRedirects = 5;
inline constexpr std::string_view kWebFetchAccept = "text/html, text/plain, application/xhtml+xml";

struct WebFetchLimits {
  std::uint64_t max_content_chars;
  std::uint64_t timeout_ms;
  std::uint64_t body_budget;  // bytes
};
WebFetchLimits effective_limits(const WebFetchParams& params);

// Absolute URL, scheme and host lowercased, an empty path written "/".
Result<boost::urls::url> parse_fetch_url(std::string_view text);
Status check_http_scheme(const boost::urls::url& url);

// Where a redirect response leads: `location` resolved against `current` and checked.
// `https_origin`: the call began with an https URL, so only https may follow.
Result<boost::urls::url> redirect_target(const boost::urls::url& current, std::optional<std::string_view> location,
                                         int status, bool https_origin);

// The page as Markdown; the concatenated text nodes when it cannot be converted.
std::string html_to_markdown(std::string_view html);

struct WebFetchOptions {
  // Lets loopback addresses (127.0.0.0/8, ::1) through the address rules. Tests only:
  // their peer listens on 127.0.0.1. Host names are still refused by name.
  bool allow_loopback = false;
};

// The tool body. Success is {"url", "contentType", "content", "truncated",
// "contentLength"}; failures carry the tool's own texts.
http::Task<Result<nlohmann::json>> web_fetch(WebFetchParams params, WebFetchOptions options = {});
http::Task<Result<nlohmann::json>> web_fetch(const nlohmann::json& arguments);

}  // namespace vexa::assistant::tools
