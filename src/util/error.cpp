#include "util/error.hpp"

#include <ostream>

namespace vexa {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::TimedOut: return "timed_out";
    case ErrorKind::TooLarge: return "too_large";
    case ErrorKind::InvalidInput: return "invalid_input";
    case ErrorKind::ProviderStatus: return "provider_status";
    case ErrorKind::ContextWindowExceeded: return "context_window_exceeded";
    case ErrorKind::RateLimited: return "rate_limited";
    case ErrorKind::Cancelled: return "cancelled";
  }
  return "other";
}

bool Error::is_retryable() const {
  switch (kind) {
    case ErrorKind::RateLimited:
    case ErrorKind::TimedOut: return true;
    case ErrorKind::ProviderStatus: return http_status >= 500 || http_status == 408;
    default: return false;
  }
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text; }

}  // namespace vexa
