#pragma once
// The two ways of reaching an MCP server. Internal to the MCP client.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/session.hpp"
#include "util/http.hpp"
#include "platform/process.hpp"

namespace vexa::mcp {
class StderrTail;
}

namespace vexa::mcp::detail {

// Newline-delimited JSON-RPC over a child's standard input and output; its standard error
// goes to the debug log line by line, and to `tail` when given. Closing kills the child's
// process group.
std::shared_ptr<Transport> stdio_transport(rt::Executor ex, platform::Process child, std::string server_id,
                                           std::shared_ptr<StderrTail> tail = nullptr);

// The bearer token of an HTTP server's requests, and what its refusals mean.
class HttpAuth {
 public:
  virtual ~HttpAuth() = default;
  // The token of the next request; none: it goes without one.
  virtual rt::Task<Result<std::optional<std::string>>> token() = 0;
  // The server answered 401 to `refused`: the token to send the request once more with,
  // or the failure.
  virtual rt::Task<Result<std::string>> renew(std::string refused) = 0;
  // The failure text of a request the server refused for good (401 or 403), whose own
  // text is `text`; `with_token`: the request carried one.
  virtual std::string refused(int status, const http::Headers& headers, std::string text, bool with_token) = 0;
};

struct HttpSettings {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::shared_ptr<HttpAuth> auth;                            // none: requests go without a token
};

// Streamable HTTP: every message is a POST whose answer is JSON or an event stream; the
// session id and protocol version ride along as headers, and closing ends the session
// on the server with a DELETE.
std::shared_ptr<Transport> http_transport(rt::Executor ex, HttpSettings settings);

}  // namespace vexa::mcp::detail
