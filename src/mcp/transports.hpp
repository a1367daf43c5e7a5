#pragma once
// The two ways of reaching an MCP server. Internal to the MCP client.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/session.hpp"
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

// Supplies the access token of each request (none: send without one).
using TokenSource = std::function<rt::Task<Result<std::optional<std::string>>>()>;

struct HttpSettings {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  TokenSource token;
};

// Streamable HTTP: every message is a POST whose answer is JSON or an event stream; the
// session id and protocol version ride along as headers, and closing ends the session
// on the server with a DELETE.
std::shared_ptr<Transport> http_transport(rt::Executor ex, HttpSettings settings);

}  // namespace vexa::mcp::detail
