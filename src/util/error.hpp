#pragma once
#include <expected>
#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexa {

// What a caller may decide on. The text is what the user or the log sees; callers branch on
// the kind, never on the words.
enum class ErrorKind {
  Other,
  NotFound,
  Refused,  // by the user, a grant or a rule
  TimedOut,
  TooLarge,
  InvalidInput,    // what was given does not parse or is out of range
  ProviderStatus,  // the provider answered with an HTTP error status
  ContextWindowExceeded,
  RateLimited,
  Cancelled,
};

// The kinds' names on the wire, in the enumeration's order: the one table both the names
// below and the records' wire description read.
inline constexpr std::string_view kErrorKindNames[] = {
    "other",        "not_found",     "refused",         "timed_out",
    "too_large",    "invalid_input", "provider_status", "context_window_exceeded",
    "rate_limited", "cancelled"};
static_assert(std::size(kErrorKindNames) == static_cast<std::size_t>(ErrorKind::Cancelled) + 1);

// The kind's name on the wire ("not_found", …).
std::string_view error_kind_name(ErrorKind kind);
// The kind of that name; none for a name this build does not know.
std::optional<ErrorKind> error_kind_named(std::string_view name);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  int http_status = 0;  // the provider's answer, 0 when none came

  Error() = default;
  // A text alone is of no particular kind: a `Result`'s error passes on as one.
  Error(std::string message) : text(std::move(message)) {}  // NOLINT(google-explicit-constructor)
  Error(const char* message) : text(message) {}             // NOLINT(google-explicit-constructor)
  Error(ErrorKind k, std::string message, int status = 0) : kind(k), text(std::move(message)), http_status(status) {}

  bool is(ErrorKind k) const { return kind == k; }
  // A later attempt of the same request may succeed.
  bool is_retryable() const;
  bool operator==(const Error&) const = default;
};

// The text, as a log line or a test's message shows it.
std::ostream& operator<<(std::ostream& out, const Error& error);

inline Error make_error(ErrorKind kind, std::string text, int http_status = 0) {
  return Error{kind, std::move(text), http_status};
}

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail_with(ErrorKind kind, std::string text, int http_status = 0) {
  return std::unexpected<Error>(Error{kind, std::move(text), http_status});
}

}  // namespace vexa
