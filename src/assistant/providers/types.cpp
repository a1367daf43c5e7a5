/*
 * Classifies a provider's failure and words it for callers. An HTTP refusal is judged by status,
 * then body, a stream error by its message alone; both share one phrase search. The kind is
 * settled when the error is built, so converting it later only copies kind and status beside the
 * formatted text.
 */
#include "assistant/providers/types.hpp"

#include <array>

#include "util/utf8.hpp"

namespace vexa::assistant::providers {

std::string fmt_provider_error(const ProviderError& error) {
  switch (error.kind) {
    case ProviderError::Kind::NotConfigured: return "provider is not configured";
    case ProviderError::Kind::NotImplemented: return "provider transport is not implemented yet";
    case ProviderError::Kind::RequestFailed: break;
  }
  return "provider request failed: " + error.message;
}

ProviderError ProviderError::refused(int status, std::string message, std::string_view body) {
  ProviderError e = request_failed(std::move(message));
  e.http_status = status;
  // Judged on `body`, since `message` was moved from above.
  e.error_kind = error_kind_of_status(status, body);
  return e;
}

Error ProviderError::error() const { return Error{error_kind, fmt_provider_error(*this), http_status}; }

ErrorKind error_kind_of_text(std::string_view text) {
  // The size must equal the number of phrases: a spare slot would be an empty view, which find()
  // matches in every text.
  static constexpr std::array<std::string_view, 14> kContextPhrases = {
      "context length",     "context window",
      "maximum context",    "max context",
      "too many tokens",    "token limit",
      "prompt is too long", "prompt too long",
      "input is too long",  "input exceeds the maximum length",
      "input_too_large",    "input tokens",
      "exceeds the model",  "exceeds context"};
  // A provider's throttling and a CLI agent's usage limit alike: the user waits.
  static constexpr std::array<std::string_view, 11> kRateLimitPhrases = {
      "http 429",       "too many requests", "rate limit",  "rate_limit",    "ratelimit", "rate-limit",
      "tokens per min", "requests per min",  "usage limit", "session limit", "quota"};
  // Phrases are compared with lowered text, so new ones must be lower case.
  std::string lower = ascii_lower(text);
  // Must run before the context phrases: "input tokens per minute" matches "tokens per min" here
  // and "input tokens" there.
  for (auto p : kRateLimitPhrases)
    if (lower.find(p) != std::string::npos) return ErrorKind::RateLimited;
  // "You've hit your weekly limit".
  constexpr std::string_view kHit = "you've hit your";
  if (auto at = lower.find(kHit); at != std::string::npos && lower.find("limit", at + kHit.size()) != std::string::npos)
    return ErrorKind::RateLimited;
  for (auto p : kContextPhrases)
    if (lower.find(p) != std::string::npos) return ErrorKind::ContextWindowExceeded;
  return ErrorKind::Other;
}

event::Error service_error_event(std::string message) {
  // Read before the message is moved out below.
  ErrorKind kind = error_kind_of_text(message);
  return event::Error{std::move(message), kind};
}

ErrorKind error_kind_of_status(int status, std::string_view body) {
  if (status == 429) return ErrorKind::RateLimited;
  // A 400 saying "prompt is too long" becomes ContextWindowExceeded.
  ErrorKind said = error_kind_of_text(body);
  return said == ErrorKind::Other ? ErrorKind::ProviderStatus : said;
}

}  // namespace vexa::assistant::providers
