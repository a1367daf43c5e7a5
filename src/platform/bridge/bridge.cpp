#include "platform/bridge/bridge.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/bridge/assets.hpp"
#include "platform/bridge/frames.hpp"
#include "platform/bridge/port_file.hpp"
#include "platform/bridge/wire.hpp"
#include "util/fs.hpp"
#include "util/listener.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace vexa::platform {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kBridgeLog = "vexa_lib::bridge";
constexpr auto k_idle = std::chrono::seconds(120);
// An open connection that sends no request header in this time is closed: idle
// keep-alive connections and slow senders would otherwise hold descriptors.
constexpr auto k_header_wait = std::chrono::seconds(10);
// An asset answer that the peer does not take in this time is cut off.
constexpr auto k_asset_write = std::chrono::seconds(20);
// Every local client is 127.0.0.1, so the bounds are global. A page needs a handful (the
// browser's per-host pool and its event socket); requests without the token (the page's
// assets) may hold only a share, so they can never crowd out the page's own calls.
constexpr net::ConnectionLimits k_connection_limits{.total = 128, .open = 32};
// Bodies larger than this wait for room in the budget of large bodies held at once.
constexpr std::size_t k_small_body = 1u << 20;
constexpr std::size_t k_large_bodies = 64u << 20;
// A body that waits for room holds only its connection meanwhile.
constexpr auto k_budget_wait = std::chrono::seconds(300);
constexpr std::size_t k_page_message_limit = 64 * 1024;
constexpr auto k_await = asio::as_tuple(asio::use_awaitable);
// How long stopping waits for the pages to read what they were sent.
constexpr auto k_farewell = std::chrono::milliseconds(2000);

using Request = http::request<http::empty_body>;
using Clock = std::chrono::steady_clock;

std::string_view field(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

// One page's WebSocket: frames queue here and a single writer drains them in order,
// so a page that stops reading only ever holds up itself. The socket is listed before
// its handshake answer goes out, so nothing sent after the page sees it open is lost;
// the writer starts once the handshake is done.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(beast::tcp_stream stream, std::size_t queue_limit, std::string page)
      : page(std::move(page)), ex_(stream.get_executor()), ws_(std::move(stream)), queue_limit_(queue_limit) {}

  // The page's own id from "/ipc/events?page=<id>"; empty for a socket that gave none.
  const std::string page;

  std::size_t queued_bytes() {
    std::lock_guard lock(mutex_);
    return queued_bytes_;
  }

  // False once the socket is gone; the caller forgets it then.
  bool push(const Frame& frame) {
    bool start_writer = false;
    bool overflow = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || finishing_) return false;
      if (queued_bytes_ + frame->size() > queue_limit_) {
        overflow = true;
        queue_.clear();
        queued_bytes_ = 0;
      } else {
        queue_.push_back(frame);
        queued_bytes_ += frame->size();
        start_writer = open_ && !std::exchange(writing_, true);
      }
    }
    if (overflow) {
      log::warn(kBridgeLog, "A page stopped reading its event socket; dropping it");
      close();
      return false;
    }
    if (start_writer) rt::spawn_detached(ex_, write_queued(shared_from_this()), "bridge socket writer");
    return true;
  }

  void close() {
    std::function<void()> finished;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      finished.swap(finished_);
    }
    asio::post(ex_, [self = shared_from_this()] { beast::get_lowest_layer(self->ws_).close(); });
    if (finished) finished();
  }

  // Takes no more frames, writes those queued, then closes with a close frame; `finished`
  // is called once the socket is closed. A socket still in its handshake does so once the
  // handshake is done.
  void finish(std::function<void()> finished) {
    bool now = false;
    bool start_writer = false;
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
      finished_ = std::move(finished);
      if (closed_) now = true;
      else start_writer = open_ && !std::exchange(writing_, true);
    }
    if (now) close();
    else if (start_writer) rt::spawn_detached(ex_, write_queued(shared_from_this()), "bridge socket writer");
  }

  rt::Task<bool> accept(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    // A browser that named the token as a subprotocol is answered with the bridge's own.
    if (protocol_token(field(req, http::field::sec_websocket_protocol)))
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, k_socket_protocol); }));
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(k_page_message_limit);
    ws_.text(true);
    // A message goes out as one frame in one write, not in 4 KB pieces: terminal output
    // makes messages of megabytes.
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(req, k_await);
    if (ec) co_return false;
    bool start_writer;
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      start_writer = !closed_ && (!queue_.empty() || finishing_) && !std::exchange(writing_, true);
    }
    if (start_writer) rt::spawn_detached(ex_, write_queued(shared_from_this()), "bridge socket writer");
    co_return true;
  }

  // Reads (and ignores) what the page sends until it goes.
  rt::Task<void> read_until_closed() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, k_await);
      if (ec) break;
      buffer.consume(n);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  static rt::Task<void> write_queued(std::shared_ptr<PageSocket> self) {
    FrameBatch batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) {
          self->writing_ = false;
          co_return;
        }
        if (self->queue_.empty()) {
          if (self->finishing_) break;
          self->writing_ = false;
          co_return;
        }
        self->queued_bytes_ -= batch.take(self->queue_);
      }
      buffers.clear();
      for (std::string_view piece : batch.pieces()) buffers.emplace_back(piece.data(), piece.size());
      auto [ec, n] = co_await self->ws_.async_write(buffers, k_await);
      batch.clear();
      if (ec) {
        self->close();
        std::lock_guard lock(self->mutex_);
        self->writing_ = false;
        co_return;
      }
    }
    // Finishing with everything written: the close frame goes after the last one, and the
    // page's answer to it (or its going) ends the socket.
    (void)co_await self->ws_.async_close(websocket::close_code::going_away, k_await);
    self->close();
  }

  const rt::Executor ex_;  // the connection's strand; readable from any thread
  websocket::stream<beast::tcp_stream> ws_;
  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool finishing_ = false;
  std::function<void()> finished_;
};

// Counts down to zero, once per call of `done`; `wait_for` returns when it is there.
class Countdown {
 public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void done() {
    std::lock_guard lock(mutex_);
    if (left_ > 0 && --left_ == 0) zero_.notify_all();
  }
  void wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    zero_.wait_for(lock, bound, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::size_t left_;
};

// The value of `key` in a query string, percent-decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::pair<std::string_view, std::string_view> split_target(beast::string_view target) {
  std::string_view t(target.data(), target.size());
  auto q = t.find('?');
  return {t.substr(0, q), q == std::string_view::npos ? std::string_view{} : t.substr(q + 1)};
}

bool is_ipc_path(std::string_view path) { return path == "/ipc" || path.starts_with("/ipc/"); }

// The stream of one HTTP connection, until it may be handed over to the event socket.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool handed_over = false;  // touched on the connection's strand only
  std::shared_ptr<net::ConnectionEntry> entry;
  // On the connection's strand; an event socket is closed by its page socket.
  void close() {
    if (!handed_over) stream.close();
  }
};

// A request whose framing or routing headers can be read two ways: a second Host or
// Origin (checks would see the first, a proxy might use the last), or a body length given
// both as Content-Length and Transfer-Encoding.
bool ambiguous(const Request& req) {
  return req.count(http::field::host) > 1 || req.count(http::field::origin) > 1 ||
         req.count(http::field::content_length) > 1 ||
         (req.count(http::field::content_length) > 0 && req.count(http::field::transfer_encoding) > 0);
}

// Header reading errors that the client caused with what it sent (answered 400), as
// opposed to the connection going away or timing out (closed without an answer).
bool malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool has_body(const Request& req) {
  return req.has_content_length() ? field(req, http::field::content_length) != "0" : req.chunked();
}

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(rt::Executor executor, BridgeOptions options)
      : ex(std::move(executor)),
        acceptor(std::make_shared<net::LoopbackAcceptor>(ex, std::string(kBridgeLog), "a page connection")),
        assets(options.assets),
        opts(std::move(options)) {}

  rt::Executor ex;
  std::shared_ptr<net::LoopbackAcceptor> acceptor;
  AssetTable assets;
  BridgeOptions opts;
  std::string token;
  std::uint16_t port = 0;
  std::string csp;
  std::atomic<bool> stopped{false};
  net::ConnectionTable connections{k_connection_limits};
  net::BodyBudget large_bodies{k_large_bodies};

  std::mutex mutex;
  std::vector<std::shared_ptr<PageSocket>> sockets;
  log::FailureBurst refusals;

  void accept(tcp::socket socket) {
    if (stopped) return;
    auto conn_ex = socket.get_executor();
    const int fd = socket.native_handle();
    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->entry = connections.admit(conn, conn_ex, fd);
    if (!conn->entry) {
      if (refusals.failed()) log::warn(kBridgeLog, "Refusing page connections: too many are open and busy");
      error_code ignored;
      conn->stream.socket().close(ignored);
      return;
    }
    if (auto unlogged = refusals.succeeded())
      log::info(kBridgeLog, "Page connections are accepted again ({} more refusals were not logged)", unlogged);
    rt::spawn_detached(conn_ex, serve(shared_from_this(), std::move(conn)), "bridge connection");
  }

  void add_socket(const std::shared_ptr<PageSocket>& s) {
    std::lock_guard lock(mutex);
    if (stopped) {
      s->close();
      return;
    }
    sockets.push_back(s);
  }

  void remove_socket(const std::shared_ptr<PageSocket>& s) {
    std::lock_guard lock(mutex);
    std::erase(sockets, s);
  }

  void broadcast(Frame frame) {
    if (stopped) return;
    std::lock_guard lock(mutex);
    std::erase_if(sockets, [&](const auto& s) { return !s->push(frame); });
  }

  // A channel made by a page that named itself goes to that page's sockets only; false
  // when it has none any more. Other channels go to every page.
  bool send_to_owner(std::string_view channel, Frame frame) {
    auto owner = channel_owner(channel);
    if (!owner) {
      broadcast(std::move(frame));
      return true;
    }
    if (stopped) return false;
    bool delivered = false;
    std::lock_guard lock(mutex);
    std::erase_if(sockets, [&](const auto& s) {
      if (s->page != *owner) return false;
      if (!s->push(frame)) return true;
      delivered = true;
      return false;
    });
    return delivered;
  }

  std::size_t backlog_of_owner(std::string_view channel) {
    auto owner = channel_owner(channel);
    if (!owner) return 0;
    std::size_t most = 0;
    std::lock_guard lock(mutex);
    for (const auto& s : sockets)
      if (s->page == *owner) most = std::max(most, s->queued_bytes());
    return most;
  }

  bool owner_reachable(std::string_view channel) {
    auto owner = channel_owner(channel);
    if (!owner) return true;
    if (stopped) return false;
    std::lock_guard lock(mutex);
    return std::any_of(sockets.begin(), sockets.end(), [&](const auto& s) { return s->page == *owner; });
  }

  void stop() {
    if (stopped.exchange(true)) return;
    if (acceptor) acceptor->close();
    std::vector<std::shared_ptr<PageSocket>> pages;
    {
      std::lock_guard lock(mutex);
      pages.swap(sockets);
    }
    // What the pages were sent reaches them before their sockets close (an update's last
    // message comes just before the restart), unless a page does not read it in time.
    auto finished = std::make_shared<Countdown>(pages.size());
    for (auto& p : pages) p->finish([finished] { finished->done(); });
    finished->wait_for(k_farewell);
    for (auto& p : pages) p->close();
    connections.close_all();
  }

  // The token travels in the Authorization header alone; the event socket, which a browser
  // cannot give headers, may name it as a subprotocol instead.
  bool authorized(const Request& req) const {
    auto bearer = bearer_token(field(req, http::field::authorization));
    return bearer && token_matches(*bearer, token);
  }
  bool socket_authorized(const Request& req) const {
    if (authorized(req)) return true;
    auto offered = protocol_token(field(req, http::field::sec_websocket_protocol));
    return offered && token_matches(*offered, token);
  }

  template <class Body>
  void decorate(http::response<Body>& res, bool keep_alive, std::string_view cache) const {
    res.set(http::field::server, "vexa");
    res.set("Content-Security-Policy", csp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    // The page is cross-origin isolated: nothing of another origin shares its process,
    // and its clocks keep their full precision.
    res.set("Cross-Origin-Opener-Policy", "same-origin");
    res.set("Cross-Origin-Embedder-Policy", "require-corp");
    res.set(http::field::cache_control, cache);
    res.keep_alive(keep_alive);
  }

  http::response<http::string_body> text(unsigned version, http::status status, std::string_view content_type,
                                         std::string body, bool keep_alive) const {
    http::response<http::string_body> res(status, version);
    decorate(res, keep_alive, "no-store");
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  http::response<http::string_body> ipc_error(unsigned version, http::status status, std::string_view message,
                                              bool keep_alive) const {
    return text(version, status, "application/json", error_body(json_string(message)), keep_alive);
  }

  static rt::Task<bool> write(beast::tcp_stream& stream, auto res, Clock::duration deadline = k_idle) {
    stream.expires_after(deadline);
    auto [ec, n] = co_await http::async_write(stream, res, k_await);
    co_return !ec && res.keep_alive();
  }

  // The shell of the file preview's sandboxed frame. The page's own policy forbids inline
  // scripts, and a document written into a frame inherits it; this shell has a policy of its
  // own that lets the previewed page's scripts and inlined resources run, and nothing else
  // (no requests at all, an opaque origin by its sandbox). It writes the one document the
  // page around it posts.
  http::response<http::string_body> preview_frame(unsigned version, bool keep_alive) const {
    auto res = text(version, http::status::ok, "text/html; charset=utf-8",
                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>"
                    "addEventListener(\"message\",function(e){var d=e.data;"
                    "if(e.source!==parent||!d||d.type!==\"vexa-html-preview-document\")return;"
                    "document.open();document.write(String(d.html));document.close();});"
                    "parent.postMessage({type:\"vexa-html-preview-ready\"},\"*\");"
                    "</script></body></html>",
                    keep_alive);
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
            "media-src data: blob:; font-src data:; sandbox allow-scripts; frame-ancestors 'self'");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    return res;
  }

  rt::Task<bool> serve_asset(beast::tcp_stream& stream, const Request& req, std::string_view path,
                             std::string_view query, bool keep_alive) {
    // The bundle's own files are named by their content (the page's build puts the hash in
    // the name), so a copy kept under a name is never stale: the browser keeps them, and the
    // code it compiled of them, across loads. Everything else is asked for again.
    std::string_view cache = path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache";
    // The page URL: the page reads the token from its own address and keeps it (no cookie:
    // those are per host, and every server on 127.0.0.1 would be sent it).
    auto status = http::status::ok;
    if (auto given = path == "/" ? query_param(query, "token") : std::nullopt) {
      // An address of an earlier start (history, a bookmark): the page itself comes, still
      // refused, so that it can say what happened; its calls are refused with the token.
      if (!token_matches(*given, token)) status = http::status::unauthorized;
      cache = "no-store";  // no copy kept under an address that holds the token
    }
    if (path == "/preview-frame")
      co_return co_await write(stream, preview_frame(req.version(), keep_alive), k_asset_write);
    // Served like the assets, without the token: the page loads them as images, which
    // carry no Authorization header.
    if (opts.files && !opts.files_prefix.empty() && path.starts_with(opts.files_prefix)) {
      if (auto served = co_await opts.files(std::string(path))) {
        http::response<http::string_body> res(http::status::ok, req.version());
        decorate(res, keep_alive, "no-cache");
        res.set(http::field::content_type, served->content_type);
        res.set("Cross-Origin-Resource-Policy", "same-origin");
        res.content_length(served->bytes.size());
        if (req.method() != http::verb::head) res.body() = std::move(served->bytes);
        co_return co_await write(stream, std::move(res), k_asset_write);
      }
    }
    auto hit = assets.find(path);
    if (!hit)
      co_return co_await write(
          stream, text(req.version(), http::status::not_found, "text/plain; charset=utf-8", "Not found\n", keep_alive),
          k_asset_write);
    http::response<http::span_body<const char>> res(status, req.version());
    decorate(res, keep_alive, cache);
    res.set(http::field::content_type, hit->content_type);
    auto bytes = hit->file->bytes();
    res.content_length(bytes.size());
    if (req.method() != http::verb::head) res.body() = {bytes.data(), bytes.size()};
    co_return co_await write(stream, std::move(res), k_asset_write);
  }

  rt::Task<bool> serve_ipc(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           http::request_parser<http::empty_body>& header, std::string command, bool keep_alive,
                           bool& body_unread) {
    const unsigned version = header.get().version();
    auto too_large = [&] {
      return ipc_error(version, http::status::payload_too_large,
                       fmt::format("Request body too large (limit {} bytes)", opts.max_body_bytes), false);
    };
    const auto length = header.content_length();
    if (length && *length > opts.max_body_bytes) co_return co_await write(stream, too_large());
    // A chunked body may grow to the limit.
    const std::size_t need = length ? static_cast<std::size_t>(*length) : opts.max_body_bytes;
    std::optional<net::BodyBudget::Lease> lease;
    if (need > k_small_body) {
      stream.expires_never();
      lease = co_await large_bodies.acquire(need, k_budget_wait);
      if (!lease)
        co_return co_await write(stream, ipc_error(version, http::status::service_unavailable,
                                                   "Too many large requests at once; try again", false));
    }
    http::request_parser<http::string_body> parser(std::move(header));
    parser.body_limit(opts.max_body_bytes);
    stream.expires_after(k_idle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, k_await);
    if (ec == http::error::body_limit) co_return co_await write(stream, too_large());
    if (ec) co_return false;
    body_unread = false;
    auto request = parser.release();

    stream.expires_never();
    http::response<http::string_body> res;
    if (!opts.handler) {
      res = ipc_error(version, http::status::internal_server_error, "No command handler", keep_alive);
    } else {
      try {
        IpcOutcome out = co_await opts.handler(std::move(command), std::move(request.body()));
        if (out.ok)
          res = text(version, http::status::ok, "application/json", out.json.empty() ? "null" : std::move(out.json),
                     keep_alive);
        else
          res = text(version, http::status::bad_request, "application/json", error_body(out.json, out.error_kind),
                     keep_alive);
      } catch (const std::exception& e) {
        log::error(kBridgeLog, "A command failed unexpectedly: {}", e.what());
        res = ipc_error(version, http::status::internal_server_error, e.what(), keep_alive);
      }
    }
    lease.reset();
    co_return co_await write(stream, std::move(res));
  }

  // A file the page sends from the browser's own picker, streamed to disk as it arrives.
  rt::Task<bool> serve_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::empty_body>& header, std::string_view query, bool keep_alive,
                              bool& body_unread) {
    const unsigned version = header.get().version();
    // Until the body is read, an answer closes the connection (the rest is drained).
    auto refuse = [&](http::status status, std::string_view message) {
      return ipc_error(version, status, message, false);
    };
    if (!opts.upload || opts.upload_dir.empty())
      co_return co_await write(stream, refuse(http::status::not_found, "Not found"));
    auto workspace_id = query_param(query, "workspaceId");
    auto name = query_param(query, "name");
    if (!workspace_id || !name || !is_plain_file_name(*name))
      co_return co_await write(stream, refuse(http::status::bad_request, "Invalid file name"));
    auto too_large = [&] {
      return refuse(http::status::payload_too_large,
                    fmt::format("File too large (limit {} bytes)", opts.max_upload_bytes));
    };
    if (auto length = header.content_length(); length && *length > opts.max_upload_bytes)
      co_return co_await write(stream, too_large());

    std::string folder = (opts.upload_dir / "upload-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      log::warn(kBridgeLog, "Could not make a folder for an upload: {}", os_error_text(errno));
      co_return co_await write(stream, refuse(http::status::internal_server_error, "Could not receive the file"));
    }
    struct RemoveFolder {
      std::filesystem::path path;
      void now() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
        path.clear();
      }
      ~RemoveFolder() { now(); }
    } cleanup{folder};
    const auto file = std::filesystem::path(folder) / *name;

    http::request_parser<http::file_body> parser(std::move(header));
    parser.body_limit(opts.max_upload_bytes);
    error_code ec;
    parser.get().body().open(file.c_str(), beast::file_mode::write_new, ec);
    if (ec) co_return co_await write(stream, refuse(http::status::internal_server_error, "Could not receive the file"));
    // Each piece must come within the idle time; the whole may take as long as it needs.
    while (!parser.is_done()) {
      stream.expires_after(k_idle);
      auto [read_ec, n] = co_await http::async_read_some(stream, buffer, parser, k_await);
      if (read_ec == http::error::body_limit) co_return co_await write(stream, too_large());
      if (read_ec) co_return false;
    }
    body_unread = false;
    parser.get().body().file().close(ec);
    if (ec)
      co_return co_await write(
          stream, ipc_error(version, http::status::internal_server_error, "Could not receive the file", keep_alive));

    stream.expires_never();
    http::response<http::string_body> res;
    try {
      IpcOutcome out = co_await opts.upload(std::move(*workspace_id), file);
      res = out.ok ? text(version, http::status::ok, "application/json",
                          out.json.empty() ? "null" : std::move(out.json), keep_alive)
                   : text(version, http::status::bad_request, "application/json", error_body(out.json, out.error_kind),
                          keep_alive);
    } catch (const std::exception& e) {
      log::error(kBridgeLog, "An upload failed unexpectedly: {}", e.what());
      res = ipc_error(version, http::status::internal_server_error, e.what(), keep_alive);
    }
    cleanup.now();  // gone before the answer says the file was taken
    co_return co_await write(stream, std::move(res));
  }

  // The Host must name the bridge itself (no rebound DNS names) and a present Origin
  // must be the page's own.
  bool from_the_page(const Request& req) const {
    auto host = field(req, http::field::host);
    if (!is_bridge_host(host, port)) return false;
    return req.find(http::field::origin) == req.end() || is_same_origin(field(req, http::field::origin), host);
  }

  rt::Task<bool> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                        http::request_parser<http::empty_body>& header, bool& body_unread) {
    const Request& req = header.get();
    const bool keep_alive = req.keep_alive() && !body_unread;
    const auto plain = [&](http::status status, std::string_view message) {
      return text(req.version(), status, "text/plain; charset=utf-8", fmt::format("{}\n", message), keep_alive);
    };
    const auto json_error = [&](http::status status, std::string_view message) {
      return ipc_error(req.version(), status, message, keep_alive);
    };
    if (!from_the_page(req)) co_return co_await write(stream, plain(http::status::forbidden, "Forbidden"));

    auto [path, query] = split_target(req.target());
    if (!is_ipc_path(path)) {
      if (req.method() == http::verb::get || req.method() == http::verb::head)
        co_return co_await serve_asset(stream, req, path, query, keep_alive);
      co_return co_await write(stream, plain(http::status::not_found, "Not found"));
    }
    if (!authorized(req)) co_return co_await write(stream, json_error(http::status::unauthorized, "Unauthorized"));
    if (path == "/ipc/events" && req.method() == http::verb::get)
      co_return co_await write(stream, json_error(http::status::upgrade_required, "WebSocket upgrade required"));
    if (req.method() == http::verb::post && path == "/ipc/upload")
      co_return co_await serve_upload(stream, buffer, header, query, req.keep_alive(), body_unread);
    if (req.method() == http::verb::post && path.size() > 5)
      co_return co_await serve_ipc(stream, buffer, header, percent_decode(path.substr(5)), req.keep_alive(),
                                   body_unread);
    co_return co_await write(stream, json_error(http::status::not_found, "Not found"));
  }

  bool opens_event_socket(const Request& req) const {
    return websocket::is_upgrade(req) && req.method() == http::verb::get &&
           split_target(req.target()).first == "/ipc/events" && from_the_page(req) && socket_authorized(req);
  }

  rt::Task<void> serve_event_socket(beast::tcp_stream stream, Request req) {
    auto page_id = query_param(split_target(req.target()).second, "page");
    auto page = std::make_shared<PageSocket>(std::move(stream), opts.max_socket_queue_bytes,
                                             page_id && is_page_id(*page_id) ? *page_id : std::string());
    add_socket(page);
    if (co_await page->accept(std::move(req))) co_await page->read_until_closed();
    page->close();
    remove_socket(page);
  }

  // One HTTP connection: requests in turn until it closes or turns into the event socket.
  static rt::Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    auto* stream = &conn->stream;
    beast::flat_buffer buffer;
    bool body_unread = false;
    auto& entry = *conn->entry;
    for (bool alive = true; alive && !self->stopped && !entry.evicted();) {
      http::request_parser<http::empty_body> header;
      header.body_limit(boost::none);  // checked per route
      stream->expires_after(k_header_wait);
      entry.set(net::Activity::waiting);
      auto [ec, n] = co_await http::async_read_header(*stream, buffer, header, k_await);
      entry.set(self->authorized(header.get()) ? net::Activity::trusted : net::Activity::open);
      if (ec) {
        if (malformed(ec)) {
          auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                        : http::status::bad_request;
          body_unread = true;
          co_await write(*stream, self->text(11, status, "text/plain; charset=utf-8", "Bad Request\n", false));
        }
        break;
      }
      if (ambiguous(header.get())) {
        body_unread = true;
        co_await write(*stream, self->text(header.get().version(), http::status::bad_request,
                                           "text/plain; charset=utf-8", "Bad Request\n", false));
        break;
      }
      if (self->opens_event_socket(header.get())) {
        entry.set(net::Activity::trusted);
        conn->handed_over = true;
        co_await self->serve_event_socket(std::move(*stream), header.release());
        co_return;
      }
      // A body we do not read would be taken for the next request.
      body_unread = has_body(header.get());
      alive = co_await self->answer(*stream, buffer, header, body_unread);
    }
    error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (body_unread) co_await drain(*stream);
    stream->close();
  }

  // Closing with unread input resets the connection, and the client may lose the answer
  // it has not read yet (a 413 while it still sends): read and drop the rest first.
  static rt::Task<void> drain(beast::tcp_stream& stream) {
    std::vector<char> scratch(64 * 1024);
    std::size_t total = 0;
    stream.expires_after(std::chrono::seconds(5));
    while (total < (256u << 20)) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), k_await);
      if (ec) break;
      total += n;
    }
  }
};

Result<std::shared_ptr<Bridge>> Bridge::start(rt::Executor ex, BridgeOptions opts) {
  auto token = new_bridge_token();
  if (!token) return fail(token.error());
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(opts));
  impl->token = std::move(*token);

  error_code ec;
  auto bind = [&](std::uint16_t port) { return !(ec = impl->acceptor->bind(port)); };
  const auto& port_file = impl->opts.port_file;
  auto remembered = port_file.empty() ? std::nullopt : read_port_file(port_file);
  if (!(remembered && bind(*remembered)) && !bind(0))
    return fail(ErrorKind::Other, fmt::format("Failed to start the page bridge: {}", ec.message()));
  impl->port = impl->acceptor->port();
  impl->csp = content_security_policy(impl->port);
  if (!port_file.empty() && remembered != impl->port) {
    if (auto saved = write_port_file(port_file, impl->port); !saved)
      log::warn(kBridgeLog, "Could not remember the bridge port: {}", saved.error());
  }

  std::weak_ptr<Bridge::Impl> weak = impl;
  impl->acceptor->start(
      [weak](tcp::socket socket) {
        if (auto self = weak.lock()) self->accept(std::move(socket));
      },
      [weak] {
        auto self = weak.lock();
        return self && self->connections.has_room();
      });
  log::info(kBridgeLog, "Page bridge listening on 127.0.0.1:{}", impl->port);
  return std::make_shared<Bridge>(std::move(impl));
}

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bridge::~Bridge() { impl_->stop(); }

std::uint16_t Bridge::port() const { return impl_->port; }
std::string Bridge::page_url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token); }
const std::string& Bridge::token() const { return impl_->token; }

void Bridge::emit(std::string_view event, std::string payload_json) {
  impl_->broadcast(make_frame(event_frame(event, payload_json)));
}

bool Bridge::send_channel(std::string_view channel, std::uint64_t index, std::string message_json) {
  if (message_json.empty()) message_json = "null";
  return impl_->send_to_owner(
      channel, std::make_shared<const FrameText>(channel_frame_head(channel, index), std::move(message_json),
                                                 k_channel_frame_tail));
}

std::size_t Bridge::channel_backlog(std::string_view channel) const { return impl_->backlog_of_owner(channel); }

bool Bridge::channel_reachable(std::string_view channel) const { return impl_->owner_reachable(channel); }

void Bridge::end_channel(std::string_view channel) {
  impl_->send_to_owner(channel, make_frame(channel_end_frame(channel)));
}

void Bridge::stop() { impl_->stop(); }

}  // namespace vexa::platform
