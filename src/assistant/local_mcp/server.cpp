#include "assistant/local_mcp/server.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "assistant/local_mcp/handler.hpp"
#include "assistant/services/app_services.hpp"
#include "json/bounded.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "util/listener.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace rpc = mcp::jsonrpc;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "vexa_lib::assistant::local_mcp";
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kHeartbeat = std::chrono::seconds(20);
// A connection with no request in flight is closed after this long.
constexpr auto kIdleConnection = std::chrono::seconds(10);
constexpr auto kBodyRead = std::chrono::seconds(60);
// A body that waits for room holds only its connection meanwhile.
constexpr auto kBudgetWait = std::chrono::seconds(300);
// Requests that carry a live turn's token may carry files; nothing answered without one
// needs more than a little.
constexpr std::size_t kBodyLimit = 64u << 20;
constexpr std::size_t kOpenBodyLimit = 1u << 20;
// Bodies over this size wait for room in a budget of bodies held at once: one for requests
// with a live token, a small one for the rest, so these never crowd out the former.
constexpr std::size_t kSmallBody = 64u << 10;
constexpr std::size_t kTrustedBodies = 64u << 20;
constexpr std::size_t kOpenBodies = 8u << 20;
// CLIs of several turns, a few connections each; requests without a token hold only a share.
// Past the bound, connections wait in the system's queue until a place is free.
constexpr net::ConnectionLimits kConnectionLimits{.total = 64, .open = 16};
// Sessions begun without a token: the most kept (how long one is kept unused is the
// slot's setting).
constexpr std::size_t kTokenlessSessions = 256;
constexpr std::chrono::seconds kSweepEvery = std::chrono::seconds(10);
constexpr std::string_view kSessionHeader = "mcp-session-id";

using Clock = std::chrono::steady_clock;

// One MCP session: the requests it has running, by id, so that the client can cancel them.
struct McpSession {
  // Begun with a live turn's token: kept until that turn ends. Otherwise kept while used.
  std::optional<CancellationToken> turn_ended;
  std::atomic<Clock::rep> last_used{Clock::now().time_since_epoch().count()};
  std::atomic<int> in_flight{0};
  std::mutex mutex;
  std::unordered_map<std::string, CancellationToken> running;
  void cancel(const std::string& key) {
    std::lock_guard lock(mutex);
    if (auto it = running.find(key); it != running.end()) it->second.cancel();
  }
  void cancel_all() {
    std::lock_guard lock(mutex);
    for (auto& [_, t] : running) t.cancel();
  }
};

struct Service {
  std::shared_ptr<LocalMcpServer> server;
  std::shared_ptr<net::LoopbackAcceptor> acceptor;
  net::ConnectionTable connections{kConnectionLimits};
  net::BodyBudget trusted_bodies{kTrustedBodies};
  net::BodyBudget open_bodies{kOpenBodies};
  std::mutex sessions_mutex;
  std::unordered_map<std::string, std::shared_ptr<McpSession>> sessions;
  std::deque<std::string> tokenless;  // ids of sessions begun without a token, oldest first
  std::chrono::seconds tokenless_idle;
  Clock::time_point last_sweep = Clock::now();

  Service(rt::Executor ex, std::chrono::seconds tokenless_idle)
      : acceptor(std::make_shared<net::LoopbackAcceptor>(ex, std::string(kLog), "a local MCP connection")),
        tokenless_idle(tokenless_idle) {}

  std::shared_ptr<McpSession> find_session(std::string_view id) {
    std::lock_guard lock(sessions_mutex);
    sweep_sessions();
    auto it = sessions.find(std::string(id));
    return it == sessions.end() ? nullptr : it->second;
  }

  void add_session(const std::string& id, std::shared_ptr<McpSession> session) {
    std::lock_guard lock(sessions_mutex);
    sweep_sessions();
    if (!session->turn_ended) {
      tokenless.push_back(id);
      while (tokenless.size() > kTokenlessSessions) {
        sessions.erase(tokenless.front());
        tokenless.pop_front();
      }
    }
    sessions.emplace(id, std::move(session));
  }

  // Drops, now and then, the sessions nothing uses: those of turns that have ended and
  // those begun without a token and unused for a while (sessions_mutex held).
  void sweep_sessions() {
    const auto now = Clock::now();
    if (now - last_sweep < std::min(kSweepEvery, tokenless_idle)) return;
    last_sweep = now;
    std::erase_if(sessions, [&](const auto& item) {
      const auto& s = *item.second;
      if (s.in_flight > 0) return false;
      if (s.turn_ended) return s.turn_ended->is_cancelled();
      return now - Clock::time_point(Clock::duration(s.last_used.load())) > tokenless_idle;
    });
    std::erase_if(tokenless, [&](const std::string& id) { return !sessions.contains(id); });
  }
};

// A request in flight on a session: the session is not dropped meanwhile.
struct SessionUse {
  std::shared_ptr<McpSession> session;
  explicit SessionUse(std::shared_ptr<McpSession> s) : session(std::move(s)) {
    ++session->in_flight;
    session->last_used = Clock::now().time_since_epoch().count();
  }
  ~SessionUse() {
    session->last_used = Clock::now().time_since_epoch().count();
    --session->in_flight;
  }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
};

using Request = bhttp::request<bhttp::string_body>;
using Stream = beast::tcp_stream;

// The host part of a Host header or an origin's authority, without the port.
std::string_view host_without_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool loopback_name(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool allowed_host(std::string_view host) { return !host.empty() && loopback_name(host_without_port(host)); }

// Pages of other sites may make the browser post to loopback addresses; only a missing
// origin or a loopback one is served.
bool allowed_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.starts_with(scheme)) {
      auto authority = origin.substr(scheme.size());
      if (authority.find('/') != std::string_view::npos) return false;
      return loopback_name(host_without_port(authority));
    }
  return false;
}

std::optional<std::string> header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// After initialize a request names the protocol version it speaks, one of ours: the one
// its session agreed on is always one (without the header the client speaks 2025-03-26,
// which we do).
std::optional<std::string> unsupported_version(const Request& req) {
  auto version = header(req, "mcp-protocol-version");
  if (!version || mcp::detail::is_supported_version(*version)) return std::nullopt;
  std::string supported;
  for (auto v : mcp::detail::kSupportedProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
  return fmt::format("Bad Request: Unsupported protocol version: {} (supported versions: {})",
                     sanitize_utf8(utf8_prefix(*version, 100)), supported);
}

rt::Task<bool> write_plain(Stream& stream, const Request& req, bhttp::status status, std::string body,
                           std::string_view type = "text/plain; charset=utf-8",
                           std::optional<std::string> session = {}) {
  bhttp::response<bhttp::string_body> res{status, req.version()};
  res.set(bhttp::field::content_type, type);
  if (session) res.set(kSessionHeader, *session);
  if (status == bhttp::status::method_not_allowed) res.set(bhttp::field::allow, "POST, DELETE");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

rt::Task<bool> write_json(Stream& stream, const Request& req, bhttp::status status, const json& body,
                          std::optional<std::string> session = {}) {
  co_return co_await write_plain(stream, req, status, body.dump(), "application/json", std::move(session));
}

rt::Task<bool> write_chunk(Stream& stream, std::string data) {
  auto [ec, n] =
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(data)), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::string sse_message(const json& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }

// Ends when the peer has closed its side; a peer that sends more (a pipelined request)
// is left alone.
rt::Task<void> watch_for_hangup(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    char byte;
    boost::system::error_code peek_ec;
    auto n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
    if (n == 0 || peek_ec) co_return;
  } else if (ec == asio::error::operation_aborted) {
    co_return;
  }
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

// Where the answer of a streamed request lands. The waiting loop is woken by cancelling
// its timer; the answer itself is never raced, so it cannot be lost to a timer tick.
struct AnswerSlot {
  std::mutex mutex;
  std::optional<json> value;
  std::shared_ptr<asio::steady_timer> wake;
  std::optional<json> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, std::nullopt);
  }
};

rt::Task<void> answer_into(std::shared_ptr<Service> svc, std::shared_ptr<AnswerSlot> slot, json message,
                           std::optional<std::string> authorization, CancellationToken cancelled) {
  McpRequest request{svc->server->app, *svc->server->bindings, std::move(authorization), cancelled};
  json answer = co_await answer_local_mcp_request(request, std::move(message));
  {
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(answer);
  }
  asio::post(slot->wake->get_executor(), [wake = slot->wake] { wake->cancel(); });
}

// A request answered on an event stream: keep-alive comments every 15 s and, when the
// call asked for progress, a heartbeat every 20 s until the answer is there.
rt::Task<bool> answer_on_stream(std::shared_ptr<Service> svc, Stream& stream, const Request& req, json message,
                                std::string session_id, CancellationToken cancelled) {
  auto ex = co_await asio::this_coro::executor;
  json progress_token;
  if (auto p = message.find("params"); p != message.end() && p->is_object())
    if (auto m = p->find("_meta"); m != p->end() && m->is_object())
      if (auto t = m->find("progressToken"); t != m->end() && (t->is_string() || t->is_number_integer()))
        progress_token = *t;

  bhttp::response<bhttp::empty_body> res{bhttp::status::ok, req.version()};
  res.set(bhttp::field::content_type, "text/event-stream");
  res.set(bhttp::field::cache_control, "no-cache");
  res.set(kSessionHeader, session_id);
  res.keep_alive(req.keep_alive());
  res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{res};
  stream.expires_never();
  auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  bool writable = !hec && co_await write_chunk(stream, "retry: 3000\n\n");

  auto slot = std::make_shared<AnswerSlot>();
  slot->wake = std::make_shared<asio::steady_timer>(ex);
  rt::spawn_detached(svc->server->app.runtime ? svc->server->app.runtime->executor() : ex,
                     answer_into(svc, slot, std::move(message), header(req, "authorization"), cancelled),
                     "local MCP tool call");

  auto now = std::chrono::steady_clock::now();
  auto next_keep_alive = now + kKeepAlive;
  auto next_beat = now + kHeartbeat;
  double beats = 0;
  bool beating = !progress_token.is_null();
  bool watching = true;
  std::optional<json> result;
  for (;;) {
    // Checked and waited for without a suspension between, on this connection's strand:
    // the answer's wake-up cannot slip in between.
    if ((result = slot->take())) break;
    slot->wake->expires_at(beating ? std::min(next_keep_alive, next_beat) : next_keep_alive);
    if (watching) {
      auto r = co_await rt::first_of_on(ex, slot->wake->async_wait(asio::as_tuple(asio::use_awaitable)),
                                        watch_for_hangup(stream.socket()));
      if (r.index() == 1) {
        // The client is gone: the call is dropped, and nothing more can be written.
        cancelled.cancel();
        writable = false;
        watching = false;
        continue;
      }
    } else {
      (void)co_await slot->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    now = std::chrono::steady_clock::now();
    if (beating && now >= next_beat) {
      beats += 1;
      json note =
          rpc::notification("notifications/progress", json{{"progress", beats}, {"progressToken", progress_token}});
      // A heartbeat that cannot be sent stops; the call goes on.
      beating = writable && co_await write_chunk(stream, sse_message(note));
      next_beat += kHeartbeat;
    }
    if (now >= next_keep_alive) {
      if (writable) writable = co_await write_chunk(stream, ": keep-alive\n\n");
      next_keep_alive = now + kKeepAlive;
    }
  }
  if (!writable) co_return false;
  if (!co_await write_chunk(stream, sse_message(*result))) co_return false;
  auto [lec, ln] = co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  co_return !lec;
}

// One HTTP request on the endpoint; false when the connection is to be closed. `lease` holds
// the body's room in its budget while the request needs it.
rt::Task<bool> handle(std::shared_ptr<Service> svc, Stream& stream, Request& req,
                      std::optional<net::BodyBudget::Lease> lease) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  if (path != "/mcp" && !path.starts_with("/mcp/"))
    co_return co_await write_plain(stream, req, bhttp::status::not_found, "Not Found");
  if (!allowed_host(header(req, "host").value_or("")))
    co_return co_await write_plain(stream, req, bhttp::status::forbidden, "Forbidden: Host header is not allowed");
  if (auto origin = header(req, "origin"); origin && !allowed_origin(*origin))
    co_return co_await write_plain(stream, req, bhttp::status::forbidden, "Forbidden: Origin is not allowed");

  auto session_header = header(req, kSessionHeader);
  if (req.method() == bhttp::verb::delete_) {
    if (!session_header)
      co_return co_await write_plain(stream, req, bhttp::status::bad_request, "Bad Request: missing session id");
    std::shared_ptr<McpSession> gone;
    {
      std::lock_guard lock(svc->sessions_mutex);
      if (auto it = svc->sessions.find(*session_header); it != svc->sessions.end()) {
        gone = it->second;
        svc->sessions.erase(it);
      }
    }
    if (!gone) co_return co_await write_plain(stream, req, bhttp::status::not_found, "Not Found: unknown session");
    gone->cancel_all();
    co_return co_await write_plain(stream, req, bhttp::status::ok, "");
  }
  // No stream of our own to offer: we never send requests to the client.
  if (req.method() != bhttp::verb::post)
    co_return co_await write_plain(stream, req, bhttp::status::method_not_allowed, "Method Not Allowed");

  // A number past a double's range does not make the message unreadable: it is refused
  // in the answer to what can be read around it.
  auto parsed = vexa::json::parse_range_checked(req.body());
  std::string().swap(req.body());  // parsed: the text is not needed any more
  if (!parsed)
    co_return co_await write_json(stream, req, bhttp::status::bad_request,
                                  rpc::error_answer(nullptr, rpc::error_object(rpc::kParseError, "Parse error")));
  json message = std::move(parsed->value);
  std::optional<std::string> out_of_range = std::move(parsed->out_of_range);
  auto kind = rpc::classify(message);
  if (kind == rpc::Kind::Other)
    co_return co_await write_json(
        stream, req, bhttp::status::bad_request,
        rpc::error_answer(nullptr, rpc::error_object(rpc::kInvalidRequest, "Invalid Request")));
  // An id we could not echo faithfully is not echoed: the answer carries null.
  if (auto broken = rpc::envelope_error(message))
    co_return co_await write_json(
        stream, req, bhttp::status::bad_request,
        rpc::error_answer(nullptr, rpc::error_object(rpc::kInvalidRequest, std::move(*broken))));

  std::string method = rpc::method_of(message);
  std::shared_ptr<McpSession> session;
  std::string session_id;
  if (kind == rpc::Kind::Request && method == "initialize") {
    session_id = new_uuid();
    session = std::make_shared<McpSession>();
    if (auto turn = authorize_local_mcp_request(*svc->server->bindings, header(req, "authorization")))
      session->turn_ended = turn->ended;
    svc->add_session(session_id, session);
  } else {
    if (!session_header)
      co_return co_await write_plain(stream, req, bhttp::status::bad_request, "Bad Request: missing session id");
    session = svc->find_session(*session_header);
    if (!session) co_return co_await write_plain(stream, req, bhttp::status::not_found, "Not Found: unknown session");
    if (auto refused = unsupported_version(req))
      co_return co_await write_plain(stream, req, bhttp::status::bad_request, std::move(*refused));
    session_id = *session_header;
  }
  SessionUse use(session);

  if (kind != rpc::Kind::Request) {
    if (out_of_range)
      co_return co_await write_json(
          stream, req, bhttp::status::bad_request,
          rpc::error_answer(nullptr,
                            rpc::error_object(rpc::kInvalidParams, "Invalid params: the notification holds " +
                                                                       vexa::json::out_of_range_text(*out_of_range))),
          session_id);
    if (method == "notifications/cancelled")
      if (auto p = message.find("params"); p != message.end() && p->is_object() && p->contains("requestId"))
        session->cancel((*p)["requestId"].dump());
    co_return co_await write_plain(stream, req, bhttp::status::accepted, "", "text/plain; charset=utf-8", session_id);
  }

  std::string key = message["id"].dump();
  CancellationToken cancelled;
  {
    std::lock_guard lock(session->mutex);
    session->running.insert_or_assign(key, cancelled);
  }
  struct Forget {
    std::shared_ptr<McpSession> s;
    std::string key;
    ~Forget() {
      std::lock_guard lock(s->mutex);
      s->running.erase(key);
    }
  } forget{session, key};

  if (method == "tools/call" && !out_of_range) {
    // A call may wait long for the user; its arguments are the tool's from here on.
    lease.reset();
    co_return co_await answer_on_stream(svc, stream, req, std::move(message), session_id, cancelled);
  }
  McpRequest request{svc->server->app, *svc->server->bindings, header(req, "authorization"), cancelled,
                     std::move(out_of_range)};
  json answer = co_await answer_local_mcp_request(request, std::move(message));
  co_return co_await write_json(stream, req, bhttp::status::ok, answer, session_id);
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  Stream stream;
  std::shared_ptr<net::ConnectionEntry> entry;
  void close() { stream.close(); }
};

rt::Task<bool> refuse(Stream& stream, unsigned version, bhttp::status status, std::string text) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return false;
}

// Requests in turn. The header comes first: whether it carries a live turn's token decides
// how large its body may be and which budget it waits in; the body is then read into one
// buffer of its declared size.
rt::Task<void> serve_connection(std::shared_ptr<Service> svc, std::shared_ptr<Connection> conn) {
  auto& stream = conn->stream;
  auto& entry = *conn->entry;
  beast::flat_buffer buffer;
  while (!entry.evicted()) {
    entry.set(net::Activity::waiting);
    stream.expires_after(kIdleConnection);
    bhttp::request_parser<bhttp::empty_body> header;
    header.body_limit(boost::none);  // checked below
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, header, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const unsigned version = header.get().version();
    auto authorization = header.get().find(bhttp::field::authorization);
    const bool trusted =
        authorization != header.get().end() &&
        authorize_local_mcp_request(*svc->server->bindings, std::string_view(authorization->value())).has_value();
    entry.set(trusted ? net::Activity::trusted : net::Activity::open);
    const std::size_t limit = trusted ? kBodyLimit : kOpenBodyLimit;
    const auto length = header.content_length();
    if (length && *length > limit) {
      co_await refuse(stream, version, bhttp::status::payload_too_large, "Payload Too Large");
      break;
    }
    const std::size_t need = length ? static_cast<std::size_t>(*length) : header.chunked() ? limit : 0;
    std::optional<net::BodyBudget::Lease> lease;
    if (need > kSmallBody) {
      stream.expires_never();
      lease = co_await (trusted ? svc->trusted_bodies : svc->open_bodies).acquire(need, kBudgetWait);
      if (!lease) {
        co_await refuse(stream, version, bhttp::status::service_unavailable, "Too many large requests at once");
        break;
      }
    }
    bhttp::request_parser<bhttp::string_body> parser(std::move(header));
    parser.body_limit(limit);
    stream.expires_after(kBodyRead);
    std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::body_limit) {
      co_await refuse(stream, version, bhttp::status::payload_too_large, "Payload Too Large");
      break;
    }
    if (ec) break;
    stream.expires_never();
    Request req = parser.release();
    if (!co_await handle(svc, stream, req, std::move(lease)) || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

void accept_connection(const std::shared_ptr<Service>& svc, tcp::socket socket) {
  auto conn_ex = socket.get_executor();
  const int fd = socket.native_handle();
  auto conn = std::make_shared<Connection>(std::move(socket));
  conn->entry = svc->connections.admit(conn, conn_ex, fd);
  if (!conn->entry) return;  // every place is held by a live turn's requests
  rt::spawn_detached(conn_ex, serve_connection(svc, std::move(conn)), "local MCP connection");
}

// Serves until the server's shutdown token is cancelled; then nothing more is accepted and
// the open connections are closed. The acceptor keeps the service alive until then.
void start_local_mcp_server(const std::shared_ptr<Service>& svc) {
  svc->acceptor->start([svc](tcp::socket socket) { accept_connection(svc, std::move(socket)); },
                       [weak = std::weak_ptr<Service>(svc)] {
                         auto s = weak.lock();
                         return s && s->connections.has_room();
                       });
  svc->server->shutdown.on_cancel([weak = std::weak_ptr<Service>(svc)] {
    if (auto s = weak.lock()) {
      s->acceptor->close();
      s->connections.close_all();
    }
  });
}

std::shared_ptr<LocalMcpSlot> slot_of(AppServices& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!app.local_mcp) app.local_mcp = std::make_shared<LocalMcpSlot>();
  return app.local_mcp;
}

}  // namespace

LocalMcpSlot::~LocalMcpSlot() {
  if (server) server->shutdown.cancel();
}

rt::Task<Result<std::shared_ptr<LocalMcpServer>>> ensure_local_mcp_server(AppServices& app) {
  auto slot = slot_of(app);
  auto guard = co_await slot->mutex.lock();
  if (slot->server) co_return slot->server;

  rt::Executor ex = app.runtime ? app.runtime->executor() : co_await asio::this_coro::executor;
  auto svc = std::make_shared<Service>(ex, slot->tokenless_idle);
  if (auto ec = svc->acceptor->bind(0))
    co_return fail(ErrorKind::Other, "Failed to bind local MCP server: " + ec.message());

  auto bindings = std::make_shared<detail::BindingRegistry>();
  std::string url = "http://127.0.0.1:" + std::to_string(svc->acceptor->port()) + "/mcp";
  bindings->url = url;
  svc->server = std::make_shared<LocalMcpServer>(LocalMcpServer{app, url, app.shutdown.child(), bindings});
  start_local_mcp_server(svc);
  log::info(kLog, "Started local VEXA MCP server url={}", url);
  slot->server = svc->server;
  co_return slot->server;
}

}  // namespace vexa::assistant::local_mcp
