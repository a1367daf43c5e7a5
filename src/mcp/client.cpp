/*
 * Opens a connection to one configured MCP server and sends requests over it. connect_mcp_server
 * picks the child process path or the HTTP path by the configured transport. Both build a
 * transport, hand it to a Session, start it and run the initialize handshake, and a
 * McpClientConnection is returned only when that succeeded. Secrets are read from the credential
 * store on the way, through off_io, and credentials for an HTTP server are checked against its
 * address before the session gets them. Tool calls race the request against a watch on its
 * progress notifications.
 */
#include "mcp/client.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "mcp/oauth.hpp"
#include "mcp/session.hpp"
#include "mcp/transports.hpp"
#include "platform/credential_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::mcp {
namespace asio = boost::asio;

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can be.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_field_name(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Line breaks and the other control characters are refused, so a value cannot end its header line
// and begin another. Tab, bytes from 0x80 up and an empty value pass.
bool valid_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c != 0x7F);
  });
}

// The jobs given to this capture copies and the store's shared pointer, so they do not lean on the
// frame of the coroutine that waits for them.
template <class F>
auto off_io(F f) {
  return rt::blocking(std::move(f));
}

Task<Result<McpClientPtr>> connect_stdio(McpServerConfig cfg, std::shared_ptr<platform::CredentialStore> store,
                                         std::shared_ptr<StderrTail> tail) {
  // Points into cfg, which the coroutine frame owns by value, so it stays good across every
  // co_await below.
  const auto& t = std::get<StdioTransport>(cfg.transport);
  platform::Command cmd;
  cmd.argv.push_back(t.command);
  cmd.argv.insert(cmd.argv.end(), t.args.begin(), t.args.end());
  auto job1 = [store, entries = t.env] {
    std::vector<std::pair<std::string, std::string>> out;
    // An entry that does not resolve is left out and the rest still go to the child; the reason is
    // logged in resolve_mcp_secret_vars.
    for (const auto& e : entries)
      if (auto v = resolve_mcp_secret_vars(*store, e)) out.emplace_back(e.key, std::move(*v));
    return out;
  };
  auto env = co_await off_io(std::move(job1));
  cmd.env = std::move(env);
  cmd.stdin_mode = platform::Stdio::piped;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  cmd.kill_on_drop = true;
  auto child = platform::spawn(cmd);
  if (!child)
    co_return fail(ErrorKind::Other,
                   fmt::format("Failed to spawn stdio MCP server `{}` ({}): {}", cfg.name, t.command, child.error()));
  auto ex = co_await asio::this_coro::executor;
  // Dropping the session (a failed or abandoned connect) kills the child.
  auto session =
      std::make_shared<detail::Session>(ex, detail::stdio_transport(ex, std::move(*child), cfg.id, std::move(tail)));
  // The handshake waits for the server's answer, so the session has to be running before
  // initialize is called.
  session->start();
  auto init = co_await session->initialize();
  // Closed at once instead of when the last holder of the session lets go, so a server that failed
  // the handshake is not left running.
  if (!init) {
    session->close();
    co_return fail(ErrorKind::Other,
                   fmt::format("Failed to initialize stdio MCP server `{}`: {}", cfg.name, init.error()));
  }
  co_return std::make_shared<McpClientConnection>(std::move(session));
}

// A token typed by the user: nothing to renew.
class FixedToken final : public detail::HttpAuth {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  Task<Result<std::optional<std::string>>> token() override { co_return token_; }
  // There is nothing to exchange the token for, so a refusal by the server becomes this error
  // instead of a second try with another token.
  Task<Result<std::string>> renew(std::string) override {
    co_return fail(ErrorKind::Other, "the server refused the bearer token");
  }
  std::string refused(int, const http::Headers&, std::string text, bool) override { return text; }

 private:
  std::string token_;
};

// The tokens of an OAuth sign-in, refreshed when due or refused.
class OAuthTokens final : public detail::HttpAuth {
 public:
  explicit OAuthTokens(std::shared_ptr<AuthorizationManager> manager) : manager_(std::move(manager)) {}
  Task<Result<std::optional<std::string>>> token() override { co_return co_await manager_->access_token(); }
  // The refused token goes along to the manager. When renewal fails, the text tells the user that
  // a new sign-in is needed and keeps the cause behind it.
  Task<Result<std::string>> renew(std::string refused) override {
    auto fresh = co_await manager_->renew(std::move(refused));
    if (!fresh)
      co_return fail("Sign-in needed: the server refused the sign-in, and renewing it failed: " + fresh.error());
    co_return fresh;
  }
  std::string refused(int status, const http::Headers& headers, std::string text, bool with_token) override {
    return manager_->refused(status, headers, std::move(text), with_token);
  }

 private:
  std::shared_ptr<AuthorizationManager> manager_;
};

// Headers are resolved first, then the auth object is made, then the session. With neither bearer
// nor OAuth configured, settings.auth stays unset and only the custom headers are given.
Task<Result<McpClientPtr>> connect_http(McpServerConfig cfg, std::shared_ptr<platform::CredentialStore> store,
                                        std::shared_ptr<SignInSlot> sign_in) {
  const auto& t = std::get<HttpTransport>(cfg.transport);
  detail::HttpSettings settings;
  settings.url = t.url;
  auto job2 = [store, headers = t.headers, url = t.url] { return apply_mcp_http_headers(*store, headers, url); };
  settings.headers = co_await off_io(std::move(job2));
  bool oauth = std::holds_alternative<OAuthAuth>(cfg.auth);
  if (const auto* b = std::get_if<BearerTokenAuth>(&cfg.auth)) {
    auto job3 = [store, ref = b->secret_ref] { return platform::read_mcp_secret(*store, ref); };
    auto token = co_await off_io(std::move(job3));
    // Two different outcomes: the store could not be read, or it was read and holds nothing under
    // this reference.
    if (!token) co_return fail("Failed to read MCP server credential: " + token.error());
    if (!*token) co_return fail(ErrorKind::Other, fmt::format("Bearer token missing for MCP server `{}`", cfg.name));
    // Tested before the token enters the settings, so on refusal the transport is never created. A
    // host on the local network is refused as well, since only loopback may be reached over plain
    // http.
    if (!may_carry_credentials(t.url))
      co_return fail(ErrorKind::Other,
                     fmt::format("Refusing to send the bearer token of MCP server `{}` over plain http to a host "
                                 "that is not this machine",
                                 cfg.name));
    settings.auth = std::make_shared<FixedToken>(std::move(**token));
  } else if (oauth) {
    auto manager = co_await build_mcp_oauth_manager(cfg, store, std::move(sign_in));
    if (!manager) co_return fail(manager.error());
    // The same rule as for a bearer token, but tested after the manager is built, so a failure to
    // build it is the one reported first.
    if (!may_carry_credentials(t.url))
      co_return fail(ErrorKind::Other,
                     fmt::format("Refusing to send the OAuth token of MCP server `{}` over plain http to a host "
                                 "that is not this machine",
                                 cfg.name));
    settings.auth = std::make_shared<OAuthTokens>(std::move(*manager));
  }
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<detail::Session>(ex, detail::http_transport(ex, std::move(settings)));
  session->start();
  auto init = co_await session->initialize();
  // The text says OAuth only for that auth kind; a server with a bearer token or no auth is named
  // as HTTP.
  if (!init) {
    session->close();
    co_return fail(ErrorKind::Other, fmt::format("Failed to connect to {} MCP server `{}`: {}",
                                                 oauth ? "OAuth" : "HTTP", cfg.name, init.error()));
  }
  co_return std::make_shared<McpClientConnection>(std::move(session));
}

}  // namespace

// ---------------------------------------------------------------- entries and headers

std::optional<std::string> resolve_mcp_secret_vars(platform::CredentialStore& store, const McpEnvVar& entry) {
  // A plain entry is answered without touching the store. For a secret one, each way to fail logs
  // the key, not the value, and gives none, so the caller can go on with the other entries.
  if (!entry.secret) return entry.value;
  if (!entry.secret_ref) {
    log::warn(detail::kClientLog, "MCP secret var has no secret_ref; skipping key={}", entry.key);
    return std::nullopt;
  }
  auto secret = platform::read_mcp_secret(store, *entry.secret_ref);
  if (!secret) {
    log::warn(detail::kClientLog, "Failed to read MCP secret var; skipping key={} error={}", entry.key, secret.error());
    return std::nullopt;
  }
  if (!*secret) {
    log::warn(detail::kClientLog, "MCP secret var missing from vault; skipping key={}", entry.key);
    return std::nullopt;
  }
  return std::move(*secret);
}

std::vector<std::pair<std::string, std::string>> apply_mcp_http_headers(platform::CredentialStore& store,
                                                                        const std::vector<McpEnvVar>& headers,
                                                                        std::string_view url) {
  std::vector<std::pair<std::string, std::string>> table;
  // Worked out once for all headers. An address that does not parse counts as plain remote too, so
  // its secret headers are held back.
  bool plain_remote = !may_carry_credentials(url);
  for (const auto& h : headers) {
    // Tested before the value is resolved, so a secret that may not be sent is not even read.
    // Headers not marked secret go on to the checks below.
    if (h.secret && plain_remote) {
      log::warn(detail::kClientLog, "Secret MCP HTTP header not sent over plain http to another host; skipping key={}",
                h.key);
      continue;
    }
    auto value = resolve_mcp_secret_vars(store, h);
    if (!value) continue;
    if (!valid_field_name(h.key) || !valid_field_value(*value)) {
      log::warn(detail::kClientLog, "Invalid MCP HTTP header name/value; skipping key={}", h.key);
      continue;
    }
    std::string name = ascii_lower(h.key);
    // A later header replaces an earlier one whose name differs only in case: X-Key=a followed by
    // x-key=b leaves one x-key=b, placed last. A later header that was skipped above does not
    // remove the earlier one.
    std::erase_if(table, [&](const auto& e) { return e.first == name; });
    table.emplace_back(std::move(name), std::move(*value));
  }
  return table;
}

// Decides by the text of the address alone, with no name lookup. An address that does not parse,
// or a scheme other than http and https, gives false; https gives true for any host.
bool may_carry_credentials(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  std::string scheme = ascii_lower(u->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = ascii_lower(u->host_name().empty() ? std::string(u->encoded_host()) : std::string(u->host_name()));
  if (u->host_type() == boost::urls::host_type::ipv6) return u->host_ipv6_address().is_loopback();
  if (u->host_type() == boost::urls::host_type::ipv4) return u->host_ipv4_address().is_loopback();
  // The dot in the suffix matters: app.localhost passes, while notlocalhost and localhost.example
  // do not.
  return host == "localhost" || host.ends_with(".localhost");
}

// ---------------------------------------------------------------- connection

McpClientConnection::McpClientConnection(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}
// Also runs after an explicit close, so the session must accept being closed twice.
McpClientConnection::~McpClientConnection() { session_->close(); }

bool McpClientConnection::is_transport_closed() const { return session_->closed(); }
void McpClientConnection::close() { session_->close(); }

// Uses this connection's session when the coroutine runs, so the caller keeps the connection alive
// until the answer is in.
Task<Result<nlohmann::json>> McpClientConnection::request(std::string method, nlohmann::json params) {
  co_return co_await session_->request(std::move(method), std::move(params));
}

namespace {
// Waits for progress notifications until the subscription ends, then forever: the call
// racing it decides when this stops.
Task<void> watch_progress(detail::ProgressSubscription& sub, std::function<void(const ProgressNotification&)> fn) {
  while (auto n = co_await sub.next()) {
    // Notifications are still taken off the subscription when nobody listens; one that is not an
    // object is dropped.
    if (!fn || !n->is_object()) continue;
    ProgressNotification p;
    // A field the server left out becomes null, and a message that is not a string leaves the text
    // empty.
    p.progress_token = n->value("progressToken", nlohmann::json());
    p.progress = n->value("progress", nlohmann::json());
    p.total = n->value("total", nlohmann::json());
    if (auto m = n->find("message"); m != n->end() && m->is_string()) p.message = m->get<std::string>();
    fn(p);
  }
  // This token is never cancelled. Returning here instead would let the watch win the race, and
  // the caller would find no call result at index 0.
  CancellationToken never;
  co_await rt::wait_cancelled(never);
}

Task<Result<nlohmann::json>> call_watching_progress(std::shared_ptr<detail::Session> session, nlohmann::json params,
                                                    std::unique_ptr<detail::ProgressSubscription> sub,
                                                    std::function<void(const ProgressNotification&)> on_progress) {
  // The watch only ends by cancellation: the call's end, a value or a failure, ends both.
  std::string failure;
  // An answer or an error Result from the request is passed on unchanged; only exceptions reach
  // the handler. Their text is saved because co_await is not allowed inside a catch block, and the
  // cancellation state is read with one.
  try {
    auto r = co_await rt::first_of(session->request("tools/call", std::move(params)),
                                   watch_progress(*sub, std::move(on_progress)));
    co_return std::get<0>(std::move(r));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A cancel of this call goes on as one; a transport that broke is the call's failure.
  auto state = co_await asio::this_coro::cancellation_state;
  // Without this a cancelled call would look like an ordinary tool failure, and the coroutines
  // above would carry on.
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return fail(ErrorKind::Other, fmt::format("MCP tools/call failed: {}", failure));
}
}  // namespace

// Absent arguments leave the key out of the params instead of sending null.
Task<Result<nlohmann::json>> McpClientConnection::call_tool(
    std::string name, std::optional<nlohmann::json> arguments,
    std::function<void(const ProgressNotification&)> on_progress) {
  // The number comes from the session's request ids: 7 gives vexa-progress-7. The same token goes
  // into the params and the subscription, which ties the notifications to this call.
  nlohmann::json token = nlohmann::json(fmt::format("vexa-progress-{}", session_->next_request_id().get<long long>()));
  nlohmann::json params{{"name", std::move(name)}, {"_meta", {{"progressToken", token}}}};
  if (arguments) params["arguments"] = std::move(*arguments);
  // Subscribed before the request goes out, so no early notification is missed.
  auto sub = session_->subscribe(token);
  co_return co_await call_watching_progress(session_, std::move(params), std::move(sub), std::move(on_progress));
}

Task<Result<McpClientPtr>> connect_mcp_server(McpServerConfig config, std::shared_ptr<platform::CredentialStore> store,
                                              std::shared_ptr<StderrTail> stderr_tail,
                                              std::shared_ptr<SignInSlot> sign_in) {
  // The sign-in slot has no use for a child process, nor the stderr tail for HTTP, so each path
  // takes only its own.
  if (std::holds_alternative<StdioTransport>(config.transport))
    co_return co_await connect_stdio(std::move(config), store, std::move(stderr_tail));
  co_return co_await connect_http(std::move(config), store, std::move(sign_in));
}

// Follows the cursor from page to page: a first answer with nextCursor "p2" leads to a request
// with cursor "p2", and so on until an answer has none. An error on a later page discards the
// pages already read.
Task<Result<std::vector<nlohmann::json>>> list_mcp_server_tools(McpClientConnection& client) {
  std::vector<nlohmann::json> tools;
  std::optional<std::string> cursor;
  for (;;) {
    // The first request carries no params at all.
    nlohmann::json params;
    if (cursor) params = nlohmann::json{{"cursor", *cursor}};
    auto page = co_await client.request("tools/list", std::move(params));
    if (!page) co_return fail("Failed to list MCP tools: " + page.error());
    auto list = page->is_object() ? page->find("tools") : page->end();
    if (!page->is_object() || list == page->end() || !list->is_array())
      co_return fail(ErrorKind::Other, "Failed to list MCP tools: unexpected response: not a tool list");
    for (auto& t : *list) {
      // One tool without a string name fails the whole listing, so callers can rely on the name
      // being there. The contains test comes first because operator[] would insert a missing key.
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string())
        co_return fail(ErrorKind::Other, "Failed to list MCP tools: unexpected response: a tool without a name");
      tools.push_back(std::move(t));
    }
    auto next = page->find("nextCursor");
    // A nextCursor that is missing, null or not a string marks the last page.
    if (next == page->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  co_return tools;
}

}  // namespace vexa::mcp
