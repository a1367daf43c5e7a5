#pragma once
#include <concepts>
#include <expected>
#include <cstddef>
#include <ostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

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
  Error(ErrorKind k, std::string message, int status = 0) : kind(k), text(std::move(message)), http_status(status) {}
  // A text alone has no kind: the one who makes an error names it.
  Error(std::string) = delete;
  Error(const char*) = delete;

  bool is(ErrorKind k) const { return kind == k; }
  // A later attempt of the same request may succeed.
  bool is_retryable() const;
  bool operator==(const Error&) const = default;
};

// The error with words before or after its text; its kind and status stay.
inline Error operator+(std::string_view before, Error error) {
  error.text.insert(0, before);
  return error;
}
inline Error operator+(Error error, std::string_view after) {
  error.text += after;
  return error;
}

// The text, as a log line or a test's message shows it.
inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text; }

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// An error passed on as it is, its kind with it.
template <std::same_as<Error> E>
std::unexpected<Error> fail(E error) {
  return std::unexpected<Error>(std::move(error));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string text, int http_status = 0) {
  return std::unexpected<Error>(Error{kind, std::move(text), http_status});
}

// A failure names its kind: `fail(ErrorKind::…, text)`, or `fail(error)` to pass one on.
template <class S>
  requires std::convertible_to<S, std::string_view>
void fail(S&&) = delete;

}  // namespace vexa

// Formats as its text.
template <>
struct fmt::formatter<vexa::Error> : fmt::formatter<fmt::string_view> {
  auto format(const vexa::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(error.text), ctx);
  }
};
