/*
 * Maps error kinds to their wire names and back through one shared table, and judges from kind and
 * HTTP status whether a request is worth repeating.
 */
#include "util/error.hpp"

namespace vexa {

std::string_view error_kind_name(ErrorKind kind) {
  auto at = static_cast<std::size_t>(kind);
  return at < std::size(kErrorKindNames) ? kErrorKindNames[at] : kErrorKindNames[0];
}

std::optional<ErrorKind> error_kind_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kErrorKindNames); ++i)
    if (kErrorKindNames[i] == name) return static_cast<ErrorKind>(i);
  return std::nullopt;
}

bool Error::is_retryable() const {
  switch (kind) {
    case ErrorKind::RateLimited:
    case ErrorKind::TimedOut: return true;
    // A 503 or a 408 may pass on a later attempt; a 404 will not.
    case ErrorKind::ProviderStatus: return http_status >= 500 || http_status == 408;
    default: return false;
  }
}

}  // namespace vexa
