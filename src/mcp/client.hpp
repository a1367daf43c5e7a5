#pragma once
// Our MCP client: a connection to one configured server (a child process over its
// standard streams, or streamable HTTP), the tool listing and the tool call.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/config.hpp"
#include "util/result.hpp"

namespace vexa::platform {
class CredentialStore;
}

namespace vexa::mcp {

class StderrTail;
class SignInSlot;

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
class Session;
}

// One progress notification of a tool call.
struct ProgressNotification {
  nlohmann::json progress_token;
  nlohmann::json progress;
  nlohmann::json total;  // null when the server gave none
  std::string message;
};

// An open connection. Shared: a tool call keeps it alive while it waits, and `close`
// (what releasing its map entry does) ends it for every holder at once.
class McpClientConnection {
 public:
  explicit McpClientConnection(std::shared_ptr<detail::Session> session);
  ~McpClientConnection();
  McpClientConnection(const McpClientConnection&) = delete;
  McpClientConnection& operator=(const McpClientConnection&) = delete;

  // The message loop with the server has ended; every request now fails.
  bool is_transport_closed() const;
  // Ends the session: its message task and transport close, a stdio child is killed.
  void close();

  Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params);
  // "tools/call" with a progress token; `on_progress` sees each notification that
  // arrives while the call waits. Errors are the library's description.
  Task<Result<nlohmann::json>> call_tool(std::string name, std::optional<nlohmann::json> arguments,
                                         std::function<void(const ProgressNotification&)> on_progress);

 private:
  std::shared_ptr<detail::Session> session_;
};

using McpClientPtr = std::shared_ptr<McpClientConnection>;

// Opens the connection and performs the initialize handshake. No time limit of its own:
// callers race it against theirs. Errors are the texts the users of a server see
// ("Failed to spawn stdio MCP server `name` (command): cause", ...). A stdio server's
// standard error also goes to `stderr_tail` when given. An OAuth server's connections say
// in `sign_in` when it needs a new sign-in (now or at any later request).
Task<Result<McpClientPtr>> connect_mcp_server(McpServerConfig config, std::shared_ptr<platform::CredentialStore> store,
                                              std::shared_ptr<StderrTail> stderr_tail = nullptr,
                                              std::shared_ptr<SignInSlot> sign_in = nullptr);

// Every tool of the server, all pages in order ("Failed to list MCP tools: cause").
Task<Result<std::vector<nlohmann::json>>> list_mcp_server_tools(McpClientConnection& client);

// The value of an env entry or header (a secret one read from the credential store);
// none when it is to be left out, with the reason logged.
std::optional<std::string> resolve_mcp_secret_vars(platform::CredentialStore& store, const McpEnvVar& entry);

// The custom headers of an HTTP server, names in lower case; invalid ones are left out
// with a warning. Secret headers are only sent over https or to a loopback host.
std::vector<std::pair<std::string, std::string>> apply_mcp_http_headers(platform::CredentialStore& store,
                                                                        const std::vector<McpEnvVar>& headers,
                                                                        std::string_view url);

// Plain http may carry credentials only to 127.0.0.0/8, ::1 or localhost.
bool may_carry_credentials(std::string_view url);

}  // namespace vexa::mcp
