#pragma once
// What travels out of a model transport: stream events, errors and the stream itself.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/records/run.hpp"
#include "util/error.hpp"
#include "util/redact.hpp"

namespace vexa::assistant {
using records::RunUsage;
}  // namespace vexa::assistant

namespace vexa::assistant::providers {

template <class T>
using Task = boost::asio::awaitable<T>;

struct ProviderError {
  enum class Kind { NotConfigured, NotImplemented, RequestFailed };
  Kind kind = Kind::RequestFailed;
  std::string message;  // RequestFailed only
  // RequestFailed only: no HTTP answer came at all (a wrong address, or nothing listens).
  bool no_answer = false;
  // RequestFailed only: what a caller may decide on, set where the answer was read, and
  // the HTTP status the service answered (0 when none).
  ErrorKind error_kind = ErrorKind::Other;
  int http_status = 0;

  static ProviderError not_configured() { return {Kind::NotConfigured, {}}; }
  static ProviderError not_implemented() { return {Kind::NotImplemented, {}}; }
  // The message comes from the service or its transport: remembered keys are redacted.
  static ProviderError request_failed(std::string message) {
    return {Kind::RequestFailed, redact_secrets(std::move(message))};
  }
  // A RequestFailed of the transport's failure, its kind kept (a cancelled request stays
  // `Cancelled`).
  static ProviderError transport_failed(Error error) {
    ProviderError e = request_failed(std::move(error.text));
    e.error_kind = error.kind;
    return e;
  }
  static ProviderError unanswered(std::string message) {
    return {Kind::RequestFailed, redact_secrets(std::move(message)), true};
  }
  // A refused request: `message` is the answer as shown, the kind what its status and
  // body say (error_kind_of_status).
  static ProviderError refused(int status, std::string message, std::string_view body);
  bool is(ErrorKind k) const { return error_kind == k; }
  // The error as a caller decides on it, with the text fmt_provider_error shows.
  Error error() const;
  bool is_retryable() const { return error().is_retryable(); }
  bool operator==(const ProviderError&) const = default;
};

// "provider is not configured", "provider transport is not implemented yet",
// "provider request failed: {message}".
std::string fmt_provider_error(const ProviderError& error);

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

// What a provider's own words say about a failure: ContextWindowExceeded when the request
// did not fit the model's context, RateLimited when throttled (such answers speak of tokens
// too, "40,000 input tokens per minute", and compacting would not help them), else Other.
// Read once where the answer is read (the HTTP adapters, the CLI agents' outputs).
ErrorKind error_kind_of_text(std::string_view text);
// A refused HTTP request: 429 is RateLimited; else what the body says, ProviderStatus when
// it says neither.
ErrorKind error_kind_of_status(int status, std::string_view body);

namespace event {
struct Started {
  bool operator==(const Started&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ThinkingSignature {
  std::string signature;
  bool operator==(const ThinkingSignature&) const = default;
};
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  // Why the arguments cannot be used as sent: the call fails with this text, nothing runs.
  std::optional<std::string> refused;
  bool operator==(const ToolCall&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Usage {
  RunUsage usage;
  bool operator==(const Usage&) const = default;
};
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;  // error_kind_of_text of the service's message
  bool operator==(const Error&) const = default;
};
// The stream ended before the service said its reply was whole: inside an event that held
// data (as event streams are read, it was not dispatched), or between two events (no bytes
// dropped). The reply may have lost its end.
struct Unfinished {
  std::size_t dropped_bytes = 0;
  bool operator==(const Unfinished&) const = default;
};
}  // namespace event

// An error the service reported in its stream, with the kind its words say.
event::Error service_error_event(std::string message);

using ProviderStreamEvent =
    std::variant<event::Started, event::TextDelta, event::ThinkingDelta, event::ThinkingSignature, event::ToolCall,
                 event::Done, event::Usage, event::Error, event::Unfinished>;

// One item of an answer: an event, or a failure of the transport or of decoding.
using ProviderStreamItem = std::expected<ProviderStreamEvent, ProviderError>;

// An answer as it arrives. The end of the items is the end of the reply. Destroying
// the stream closes the response. Consumed by one task at a time.
class ProviderEventStream {
 public:
  virtual ~ProviderEventStream() = default;
  // The next item; none once the stream has ended.
  virtual Task<std::optional<ProviderStreamItem>> next() = 0;
};

}  // namespace vexa::assistant::providers
