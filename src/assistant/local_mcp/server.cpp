#include "assistant/local_mcp/server.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "assistant/local_mcp/handler.hpp"
#include "assistant/services.hpp"
#include "json/bounded.hpp"
#include "mcp/jsonrpc.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace rpc = mcp::jsonrpc;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLog = "vexa_lib::assistant::local_mcp";
constexpr auto kKeepAlive = 15s;
constexpr auto kHeartbeat = 20s;
constexpr auto kIdleConnection = 300s;
constexpr std::size_t kBodyLimit = 64u << 20;
constexpr std::string_view kSessionHeader = "mcp-session-id";

// One MCP session: the requests it has running, by id, so that the client can cancel them.
struct McpSession {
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
  std::weak_ptr<LocalMcpSlot> slot;
  tcp::acceptor acceptor;
  std::mutex sessions_mutex;
  std::unordered_map<std::string, std::shared_ptr<McpSession>> sessions;

  explicit Service(rt::Executor ex) : acceptor(ex) {}

  std::shared_ptr<McpSession> find_session(std::string_view id) {
    std::lock_guard lock(sessions_mutex);
    auto it = sessions.find(std::string(id));
    return it == sessions.end() ? nullptr : it->second;
  }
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

rt::Task<bool> write_plain(Stream& stream, const Request& req, bhttp::status status, std::string body,
                           std::string_view type = "text/plain; charset=utf-8", std::optional<std::string> session = {}) {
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
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(data)),
                                            asio::as_tuple(asio::use_awaitable));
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
  for (;;) co_await rt::sleep_for(24h);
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

  using namespace asio::experimental::awaitable_operators;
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
      auto r = co_await (slot->wake->async_wait(asio::as_tuple(asio::use_awaitable)) ||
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
      json note = rpc::notification("notifications/progress",
                                    json{{"progress", beats}, {"progressToken", progress_token}});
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

// One HTTP request on the endpoint; false when the connection is to be closed.
rt::Task<bool> handle(std::shared_ptr<Service> svc, Stream& stream, Request& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  if (path != "/mcp" && !path.starts_with("/mcp/")) co_return co_await write_plain(stream, req, bhttp::status::not_found, "Not Found");
  if (!allowed_host(header(req, "host").value_or("")))
    co_return co_await write_plain(stream, req, bhttp::status::forbidden, "Forbidden: Host header is not allowed");
  if (auto origin = header(req, "origin"); origin && !allowed_origin(*origin))
    co_return co_await write_plain(stream, req, bhttp::status::forbidden, "Forbidden: Origin is not allowed");

  auto session_header = header(req, kSessionHeader);
  if (req.method() == bhttp::verb::delete_) {
    if (!session_header) co_return co_await write_plain(stream, req, bhttp::status::bad_request, "Bad Request: missing session id");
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

  auto parsed = vexa::json::parse_bounded(req.body());
  if (!parsed)
    co_return co_await write_json(stream, req, bhttp::status::bad_request,
                                  rpc::error_answer(nullptr, rpc::error_object(rpc::kParseError, "Parse error")));
  json message = std::move(*parsed);
  auto kind = rpc::classify(message);
  if (kind == rpc::Kind::Other)
    co_return co_await write_json(stream, req, bhttp::status::bad_request,
                                  rpc::error_answer(nullptr, rpc::error_object(rpc::kInvalidRequest, "Invalid request")));

  std::string method = rpc::method_of(message);
  std::shared_ptr<McpSession> session;
  std::string session_id;
  if (kind == rpc::Kind::Request && method == "initialize") {
    session_id = new_uuid();
    session = std::make_shared<McpSession>();
    std::lock_guard lock(svc->sessions_mutex);
    svc->sessions.emplace(session_id, session);
  } else {
    if (!session_header)
      co_return co_await write_plain(stream, req, bhttp::status::bad_request, "Bad Request: missing session id");
    session = svc->find_session(*session_header);
    if (!session) co_return co_await write_plain(stream, req, bhttp::status::not_found, "Not Found: unknown session");
    session_id = *session_header;
  }

  if (kind != rpc::Kind::Request) {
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

  if (method == "tools/call")
    co_return co_await answer_on_stream(svc, stream, req, std::move(message), session_id, cancelled);
  McpRequest request{svc->server->app, *svc->server->bindings, header(req, "authorization"), cancelled};
  json answer = co_await answer_local_mcp_request(request, std::move(message));
  co_return co_await write_json(stream, req, bhttp::status::ok, answer, session_id);
}

rt::Task<void> serve_connection(std::shared_ptr<Service> svc, tcp::socket socket) {
  Stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kIdleConnection);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    Request req = parser.release();
    if (!co_await handle(svc, stream, req) || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

rt::Task<void> run_local_mcp_server(std::shared_ptr<Service> svc) {
  auto ex = co_await asio::this_coro::executor;
  auto shutdown = svc->server->shutdown;
  auto id = shutdown.on_cancel([svc, ex] {
    asio::post(ex, [svc] {
      boost::system::error_code ignored;
      svc->acceptor.close(ignored);
    });
  });
  std::optional<std::string> failure;
  for (;;) {
    auto [ec, socket] =
        co_await svc->acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!shutdown.is_cancelled() && ec != asio::error::operation_aborted) failure = ec.message();
      break;
    }
    rt::spawn_detached(socket.get_executor(), serve_connection(svc, std::move(socket)), "local MCP connection");
  }
  shutdown.unsubscribe(id);
  if (!failure) co_return;
  log::error(kLog, "Local MCP server exited with error error={}", *failure);
  // The next turn starts a new server rather than handing its agent a dead address.
  if (auto slot = svc->slot.lock()) {
    auto guard = co_await slot->mutex.lock();
    if (slot->server == svc->server) slot->server.reset();
  }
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
  auto svc = std::make_shared<Service>(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  svc->acceptor.open(ep.protocol(), ec);
  if (!ec) svc->acceptor.bind(ep, ec);
  if (!ec) svc->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("Failed to bind local MCP server: " + ec.message());
  auto local = svc->acceptor.local_endpoint(ec);
  if (ec) co_return fail("Failed to read local MCP server address: " + ec.message());

  auto bindings = std::make_shared<detail::BindingRegistry>();
  std::string url = "http://127.0.0.1:" + std::to_string(local.port()) + "/mcp";
  bindings->url = url;
  svc->server = std::make_shared<LocalMcpServer>(LocalMcpServer{app, url, app.shutdown.child(), bindings});
  svc->slot = slot;
  rt::spawn_detached(ex, run_local_mcp_server(svc), "local MCP server");
  log::info(kLog, "Started local VEXA MCP server url={}", url);
  slot->server = svc->server;
  co_return slot->server;
}

}  // namespace vexa::assistant::local_mcp
