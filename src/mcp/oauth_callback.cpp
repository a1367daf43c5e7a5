#include "mcp/oauth_callback.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "mcp/oauth.hpp"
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

bool blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

struct Listener {
  tcp::acceptor acceptor;
  std::optional<rt::OneShotSender<OAuthCallbackOutcome>> slot;
  std::mutex slot_mutex;
  std::uint16_t port = 0;
  explicit Listener(rt::Executor ex) : acceptor(ex) {}
};

template <class Body>
void finish(bhttp::response<Body>& res) {
  res.set(bhttp::field::connection, "close");
  res.prepare_payload();
}

rt::Task<void> serve(std::shared_ptr<Listener> l, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(30));
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  bhttp::response<bhttp::string_body> res;
  res.version(req.version());
  std::string host(req[bhttp::field::host]);
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  if (host != fmt::format("127.0.0.1:{}", l->port) && host != fmt::format("localhost:{}", l->port)) {
    res.result(bhttp::status::forbidden);
  } else if (path != kOAuthCallbackPath) {
    res.result(bhttp::status::not_found);
  } else if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
    res.result(bhttp::status::method_not_allowed);
  } else if (auto q = decode_oauth_callback_query(query); !q) {
    res.result(bhttp::status::bad_request);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Failed to deserialize query string: " + q.error();
  } else {
    auto outcome = check_oauth_callback(std::move(*q));
    {
      std::lock_guard lock(l->slot_mutex);
      if (l->slot) {
        auto sender = std::move(*l->slot);
        l->slot.reset();
        sender.send(std::move(outcome));
      }
    }
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    if (req.method() == bhttp::verb::get) res.body() = std::string(kOAuthCallbackPage);
  }
  finish(res);
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

rt::Task<void> accept_loop(std::shared_ptr<Listener> l, CancellationToken shutdown) {
  auto ex = co_await asio::this_coro::executor;
  auto id = shutdown.on_cancel([l, ex] {
    asio::post(ex, [l] {
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
    });
  });
  for (;;) {
    auto [ec, socket] = co_await l->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted && !shutdown.is_cancelled())
        log::warn(kOAuthLog, "OAuth callback listener exited with error error={}", ec.message());
      break;
    }
    rt::spawn_detached(ex, serve(l, std::move(socket)), "oauth callback request");
  }
  shutdown.unsubscribe(id);
  // The slot goes with the listener: a login still waiting sees it closed.
  std::lock_guard lock(l->slot_mutex);
  l->slot.reset();
}

}  // namespace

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
    if (!key || !value) return fail("invalid percent-encoding");
    std::optional<std::string>* field = *key == "code"                ? &q.code
                                        : *key == "state"             ? &q.state
                                        : *key == "iss"               ? &q.iss
                                        : *key == "error"             ? &q.error
                                        : *key == "error_description" ? &q.error_description
                                                                      : nullptr;
    if (!field) continue;
    if (*field) return fail(fmt::format("duplicate field `{}`", *key));
    *field = std::move(*value);
  }
  return q;
}

OAuthCallbackOutcome check_oauth_callback(OAuthCallbackQuery q) {
  OAuthCallbackOutcome o;
  if (q.error) {
    o.message = "OAuth authorization failed: " + *q.error;
    if (!blank(q.error_description)) o.message += ": " + *q.error_description;
    return o;
  }
  if (blank(q.code)) {
    o.message = "OAuth callback did not include an authorization code";
    return o;
  }
  if (blank(q.state)) {
    o.message = "OAuth callback did not include state";
    return o;
  }
  o.success = true;
  o.code = std::move(*q.code);
  o.state = std::move(*q.state);
  if (!blank(q.iss)) o.iss = std::move(q.iss);
  return o;
}

Result<std::uint16_t> spawn_oauth_callback_listener(rt::Executor ex, rt::OneShotSender<OAuthCallbackOutcome> slot,
                                                    CancellationToken shutdown) {
  auto l = std::make_shared<Listener>(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Failed to bind OAuth callback listener: " + ec.message());
  auto local = l->acceptor.local_endpoint(ec);
  if (ec) return fail("Failed to read OAuth callback listener address: " + ec.message());
  l->port = local.port();
  l->slot = std::move(slot);
  rt::spawn_detached(ex, accept_loop(l, std::move(shutdown)), "oauth callback listener");
  return l->port;
}

}  // namespace vexa::mcp
