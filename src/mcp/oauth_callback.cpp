/*
 * Accepts loopback connections for one pending OAuth login, answers a single request on each and
 * turns the matching redirect into an outcome for the waiting login. Spawning binds the port,
 * stores the login's sender, starts accepting and leaves one coroutine to end it all on
 * cancellation or timeout. A request passes the host, peer user, path, method, query and state
 * checks in that order before its decoded query is judged and delivered. Connections and the
 * timeout share one listener object, whose mutex-guarded sender can be used once. The caller must
 * hand over the state it drew through the returned object, since no callback matches before that.
 */
#include "mcp/oauth_callback.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <openssl/crypto.h>
#include <unistd.h>

#include "mcp/oauth.hpp"
#include "platform/peer_user.hpp"
#include "util/listener.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::mcp {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

const std::string_view kOAuthCallbackPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>VEXA OAuth</title></head>\n"
    "<body style=\"font-family: system-ui, sans-serif; margin: 2rem;\">\n"
    "  <h1>You can return to VEXA.</h1>\n"
    "  <p>This browser tab no longer needs to stay open.</p>\n"
    "</body>\n"
    "</html>";

namespace {

// A value of white space alone counts as missing, so "code=+" is treated like no code at all.
bool missing_or_blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value: "a+b%2Fc" becomes "a b/c". None means a broken escape or a result that
// is not UTF-8.
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: for "%4" at i = 0, i + 2 = 2 is not below the size
      // 2, so it is refused before s[i + 2] is read.
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Checked on the whole result because one character may span several escapes, as "%C3%A9" does.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

constexpr auto kHeaderWait = std::chrono::seconds(10);
constexpr auto kWriteWait = std::chrono::seconds(10);
// A browser needs one or two connections (the page, perhaps its icon).
constexpr net::ConnectionLimits kConnectionLimits{.total = 16, .open = 8};

// Kept alive by the run coroutine and by each request being served; the acceptor's callbacks hold
// it only weakly.
struct Listener {
  explicit Listener(rt::Executor ex)
      : acceptor(std::make_shared<net::LoopbackAcceptor>(ex, std::string(kOAuthLog), "an OAuth callback connection")) {}
  std::shared_ptr<net::LoopbackAcceptor> acceptor;
  net::ConnectionTable connections{kConnectionLimits};
  // Shared with the login through the returned OAuthCallbackListener, so calling expect stays
  // valid even after this listener is gone.
  std::shared_ptr<OAuthCallbackState> expected = std::make_shared<OAuthCallbackState>();
  std::mutex slot_mutex;
  std::optional<rt::OneShotSender<OAuthCallbackOutcome>> slot;

  // The first outcome goes to the login; later ones are dropped.
  void deliver(OAuthCallbackOutcome outcome) {
    std::lock_guard lock(slot_mutex);
    if (!slot) return;
    // The slot is emptied under the lock before sending, so a second callback or the timeout finds
    // nothing to send to.
    auto sender = std::move(*slot);
    slot.reset();
    sender.send(std::move(outcome));
  }

  // The slot goes with the listener: a login still waiting sees it closed.
  void stop() {
    acceptor->close();
    connections.close_all();
    std::lock_guard lock(slot_mutex);
    slot.reset();
  }
};

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::shared_ptr<net::ConnectionEntry> entry;
  void close() { stream.close(); }
};

template <class Body>
void finish(bhttp::response<Body>& res) {
  // Only one request is read per connection, so the client must not reuse it. The payload headers
  // are derived from the body, so this runs after the body is set.
  res.set(bhttp::field::connection, "close");
  res.prepare_payload();
}

// The login's state travels in its authorization URL, which the desktop's opener and the
// browser are given on their command lines, where every local user can read it: a callback
// must also come from a program of this user's own.
bool from_this_user(const tcp::socket& socket) {
  static log::FailureBurst unknown;
  auto user = platform::loopback_peer_user(socket);
  if (!user) {
    if (unknown.failed()) log::warn(kOAuthLog, "Refusing an OAuth callback whose sender is unknown: {}", user.error());
    return false;
  }
  (void)unknown.succeeded();
  // Compares with the effective user id, the one this process acts under.
  return *user == ::geteuid();
}

// One request per connection; its body, if any, is not read.
rt::Task<void> serve(std::shared_ptr<Listener> l, std::shared_ptr<Connection> conn) {
  auto& stream = conn->stream;
  // A client that sends no complete header in this time ends up in the error branch below and gets
  // no response.
  stream.expires_after(kHeaderWait);
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  conn->entry->set(net::Activity::open);
  const auto& req = parser.get();
  bhttp::response<bhttp::string_body> res;
  res.version(req.version());
  const auto plain = [&](bhttp::status status, std::string text) {
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
  };
  std::string host(req[bhttp::field::host]);
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  const auto port = l->acceptor->port();
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) {
    res.result(bhttp::status::forbidden);
  } else if (!from_this_user(stream.socket())) {
    plain(bhttp::status::forbidden, "This request does not come from a program of the user who started the login.");
  } else if (path != kOAuthCallbackPath) {
    res.result(bhttp::status::not_found);
  } else if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
    res.result(bhttp::status::method_not_allowed);
  } else if (auto q = decode_oauth_callback_query(query); !q) {
    plain(bhttp::status::bad_request, "Failed to deserialize query string: " + q.error().text);
  } else if (!l->expected->matches(q->state)) {
    // Not this login's redirect: any local program or page could send it.
    plain(bhttp::status::bad_request, "This is not the redirect of the pending login.");
  } else {
    // Delivered before the page is written, so the login goes on even if the browser drops the
    // connection. A redirect carrying an OAuth error also gets the page; the login reports the
    // failure.
    l->deliver(check_oauth_callback(std::move(*q)));
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    if (req.method() == bhttp::verb::get) res.body() = std::string(kOAuthCallbackPage);
  }
  finish(res);
  // Replaces the header deadline, whose remaining time would otherwise apply to the write.
  stream.expires_after(kWriteWait);
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

void accept(const std::shared_ptr<Listener>& l, tcp::socket socket) {
  // The executor and descriptor are taken before the socket is moved into the connection.
  auto conn_ex = socket.get_executor();
  const int fd = socket.native_handle();
  auto conn = std::make_shared<Connection>(std::move(socket));
  conn->entry = l->connections.admit(conn, conn_ex, fd);
  // Without an entry the connection is not admitted; dropping the last reference closes its
  // socket.
  if (!conn->entry) return;
  rt::spawn_detached(conn_ex, serve(l, std::move(conn)), "oauth callback request");
}

// Serves until the login stops the listener or its lifetime is over.
rt::Task<void> run(std::shared_ptr<Listener> l, CancellationToken shutdown, std::chrono::seconds lifetime) {
  bool expired = co_await rt::race_void(rt::sleep_for(lifetime), shutdown);
  if (expired) {
    log::info(kOAuthLog, "OAuth callback listener closed: the login was neither finished nor cancelled in time");
    // Must come before stop, which empties the slot and would leave the login without this
    // message. If a redirect was already delivered, this does nothing.
    l->deliver(OAuthCallbackOutcome{.message = "OAuth login timed out"});
  }
  l->stop();
}

}  // namespace

// Splits at "&" and at the first "=" of each pair. "code=a%20b&&x=1&state=s" gives code "a b" and
// state "s": the empty pair and the unknown key are skipped.
Result<OAuthCallbackQuery> decode_oauth_callback_query(std::string_view query) {
  OAuthCallbackQuery q;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Applies to unknown keys too, as decoding comes before the name is looked up.
    if (!key || !value) return fail(ErrorKind::Other, "invalid percent-encoding");
    std::optional<std::string>* field = *key == "code"                ? &q.code
                                        : *key == "state"             ? &q.state
                                        : *key == "iss"               ? &q.iss
                                        : *key == "error"             ? &q.error
                                        : *key == "error_description" ? &q.error_description
                                                                      : nullptr;
    if (!field) continue;
    // Presence counts, not content: "state=&state=s" is refused although the first value is empty.
    if (*field) return fail(ErrorKind::Other, fmt::format("duplicate field `{}`", *key));
    *field = std::move(*value);
  }
  return q;
}

OAuthCallbackOutcome check_oauth_callback(OAuthCallbackQuery q) {
  OAuthCallbackOutcome o;
  // An error takes precedence over a code in the same query. With error "access_denied" and
  // description "No", the message ends in "access_denied: No".
  if (q.error) {
    o.message = "OAuth authorization failed: " + *q.error;
    if (!missing_or_blank(q.error_description)) o.message += ": " + *q.error_description;
    return o;
  }
  if (missing_or_blank(q.code)) {
    o.message = "OAuth callback did not include an authorization code";
    return o;
  }
  if (missing_or_blank(q.state)) {
    o.message = "OAuth callback did not include state";
    return o;
  }
  o.success = true;
  o.code = std::move(*q.code);
  o.state = std::move(*q.state);
  // A blank issuer is passed on as absent, so the later issuer check sees none rather than an
  // empty string.
  if (!missing_or_blank(q.iss)) o.iss = std::move(q.iss);
  return o;
}

void OAuthCallbackState::expect(std::string state) {
  std::lock_guard lock(mutex_);
  expected_ = std::move(state);
}

// The sizes must be equal before the comparison, which reads that many bytes from both strings.
// CRYPTO_memcmp takes a time that does not depend on where they differ.
bool OAuthCallbackState::matches(const std::optional<std::string>& given) const {
  std::lock_guard lock(mutex_);
  return expected_ && given && given->size() == expected_->size() &&
         CRYPTO_memcmp(given->data(), expected_->data(), given->size()) == 0;
}

Result<OAuthCallbackListener> spawn_oauth_callback_listener(rt::Executor ex,
                                                            rt::OneShotSender<OAuthCallbackOutcome> slot,
                                                            CancellationToken shutdown, std::chrono::seconds lifetime) {
  auto l = std::make_shared<Listener>(ex);
  if (auto ec = l->acceptor->bind(0))
    return fail(ErrorKind::Other, "Failed to bind OAuth callback listener: " + ec.message());
  // Set before accepting starts, so that even the first request finds a login to deliver to.
  l->slot = std::move(slot);
  // The listener owns the acceptor, so a strong reference in the acceptor's callbacks would form a
  // cycle and keep both alive.
  std::weak_ptr<Listener> weak = l;
  l->acceptor->start(
      [weak](tcp::socket socket) {
        if (auto self = weak.lock()) accept(self, std::move(socket));
      },
      [weak] {
        auto self = weak.lock();
        return self && self->connections.has_room();
      });
  // This coroutine holds the strong reference that keeps the listener alive between requests,
  // after this function returns.
  rt::spawn_detached(ex, run(l, std::move(shutdown), lifetime), "oauth callback listener");
  return OAuthCallbackListener{l->acceptor->port(), l->expected};
}

}  // namespace vexa::mcp
