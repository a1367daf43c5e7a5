#pragma once
// The HTTP client: libcurl's multi interface driven by one thread of its own, with
// results handed to the awaiting coroutine. TLS peers are always verified; proxies
// come from the usual environment variables; every request gets a fresh connection.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel.hpp"

namespace boost::asio {
class execution_context;
}
#include "util/error.hpp"
#include "util/result.hpp"

namespace vexa::http {

template <class T>
using Task = boost::asio::awaitable<T>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{120'000};  // no bytes for this long → error
  std::optional<std::chrono::milliseconds> total_timeout;
  // Never for keyed requests: custom headers other than Authorization and Cookie
  // would follow the redirect to another host.
  bool follow_redirects = false;
  std::size_t max_body = 64 << 20;  // for fetch()
  // "host:port:address[,address...]" (IPv6 addresses in brackets): the connection to
  // that host goes to these addresses with no lookup of its own. A pinned request goes
  // direct, as a proxy would look the name up again.
  std::vector<std::string> pins;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// The first value of a header, names compared case-insensitively.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The whole response, whatever its status. Errors are transport failures, TooLarge for a
// body past `max_body`; their texts never carry header values.
Task<Result<Response>> fetch(Request request, CancellationToken cancel);

struct Transfer;

// A response whose status and headers have arrived; the body follows in chunks.
// Destroying the stream ends the transfer.
class Stream {
 public:
  explicit Stream(std::shared_ptr<Transfer> transfer);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body; none at its end. After an error or the end, every
  // further call answers none.
  Task<Result<std::optional<std::string>>> next_chunk();

  // Hands back the string a chunk came in, once read: the body bytes that follow are
  // received into it, so a long stream reuses a few blocks instead of allocating one for
  // every chunk.
  void recycle(std::string buffer);

  // Stops the transfer; callable from any thread. A pending or later next_chunk
  // answers "request cancelled" (kind Cancelled, as does a transfer the shutdown drops).
  void cancel();

 private:
  std::shared_ptr<Transfer> transfer_;
  bool over_ = false;
};

Task<Result<std::unique_ptr<Stream>>> open_stream(Request request, CancellationToken cancel);

// The standard reason phrase of a status code ("Unauthorized"); empty when it has none.
std::string reason_phrase(int status);

// The URL without user-info, query and fragment, for logs.
std::string redact_url(std::string_view url);

// Transfers the client is running right now (for diagnostics and tests).
std::size_t active_transfers();

// Ends every transfer and refuses new ones (the program is stopping): call while the
// runtime that awaits them still runs.
void shutdown();

// Ends the transfers awaited on `context` as cancelled, so none completes onto it after it
// has gone; the runtime calls it before it stops.
void drop_transfers_of(const boost::asio::execution_context& context);

}  // namespace vexa::http
