#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "json/bounded.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transports.hpp"
#include "util/async_mutex.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/sse.hpp"
#include "util/utf8.hpp"

namespace vexa::mcp::detail {
namespace asio = boost::asio;
namespace rpc = jsonrpc;

namespace {

constexpr std::size_t kMaxBody = std::size_t{64} << 20;
constexpr std::size_t kMaxErrorBody = 4096;
// A stream may stay silent as long as a tool runs; only the connect is limited here.
constexpr auto kStreamIdle = std::chrono::hours(24 * 365);
// Resumptions of an event stream that could not be made, in a row: a server that takes them
// keeps the stream going for as long as the call lasts (one polling with short streams).
constexpr int kMaxFailedResumes = 5;

std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  std::string t = content_type->substr(0, content_type->find(';'));
  t = std::string(trim_white_space(t));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// The messages that set a session up; the others wait for a session being set up anew.
bool sets_up_session(const json& message) {
  std::string method = rpc::method_of(message);
  return method == "initialize" || method == "notifications/initialized";
}

bool is_answer_to(const json& message, const json* id) {
  if (!id) return false;
  if (message.is_array()) {
    for (const auto& m : message)
      if (is_answer_to(m, id)) return true;
    return false;
  }
  return message.is_object() && !message.contains("method") && message.contains("id") && message["id"] == *id;
}

class HttpTransport final : public Transport, public std::enable_shared_from_this<HttpTransport> {
 public:
  HttpTransport(rt::Executor ex, HttpSettings s) : ex_(std::move(ex)), settings_(std::move(s)) {}

  void start(std::weak_ptr<Session> session) override { session_ = std::move(session); }

  void set_protocol_version(std::string v) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = std::move(v);
  }

  rt::Task<Status> send(const json& message, const json* expect_id) override {
    co_return co_await post(message, expect_id, true);
  }

  void close() override {
    if (closing_.is_cancelled()) return;
    closing_.cancel();
    std::optional<std::string> sid;
    {
      std::lock_guard lock(mutex_);
      sid = session_id_;
    }
    if (!sid) return;
    // Tell the server the session is over; nobody waits for the answer.
    rt::spawn_detached(ex_, end_session(shared_from_this()), "mcp http session end");
  }

 private:
  // `renew`: a request the server answers 404 for the session it carried may start a new
  // session and go once more.
  rt::Task<Status> post(const json& message, const json* expect_id, bool renew) {
    if (closing_.is_cancelled()) co_return fail(ErrorKind::Other, "Transport closed");
    std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    auto opened = co_await open(
        "POST",
        [&body](http::Request& r) {
          r.headers.emplace_back("content-type", "application/json");
          r.headers.emplace_back("accept", "application/json, text/event-stream");
          r.body = body;
        },
        !sets_up_session(message));
    if (!opened) co_return fail(opened.error());
    auto& stream = opened->stream;
    if (!stream) co_return lost(fmt::format("error sending request: {}", stream.error()));
    auto& s = **stream;
    if (auto sid = s.header("mcp-session-id")) {
      std::lock_guard lock(mutex_);
      if (!session_id_) session_id_ = *sid;
    }
    if (s.status() == 202 ||
        (s.status() >= 200 && s.status() < 300 && !expect_id && media_type(s.header("content-type")).empty()))
      co_return Status{};
    if (s.status() == 404 && opened->session) {
      // The server ended the session the request carried (a restart, an expiry): it acted
      // on none of the request. The client starts a new session and sends a request once
      // more; a notification or an answer belonged to the old session and goes no further.
      if (!renew || !expect_id || rpc::method_of(message) == "initialize")
        co_return lost("MCP session expired (HTTP 404)");
      if (auto renewed = co_await renew_session(*opened->session); !renewed)
        co_return lost("MCP session expired (HTTP 404), and a new one could not be started: " + renewed.error().text);
      co_return co_await post(message, expect_id, false);
    }
    if (s.status() < 200 || s.status() >= 300)
      co_return fail(ErrorKind::Other, co_await status_error(s, opened->with_token));
    std::string type = media_type(s.header("content-type"));
    if (type == "text/event-stream") co_return co_await read_events(std::move(*stream), expect_id);
    if (type == "application/json") {
      std::string body;
      for (;;) {
        auto chunk = co_await s.next_chunk();
        if (!chunk) co_return fail(ErrorKind::Other, fmt::format("error reading response: {}", chunk.error()));
        if (!*chunk) break;
        body += **chunk;
        if (body.size() > kMaxBody) co_return fail(ErrorKind::Other, "response larger than 64 MiB");
      }
      if (trim_white_space(body).empty()) {
        if (expect_id) co_return fail(ErrorKind::Other, "empty response body");
        co_return Status{};
      }
      auto parsed = vexa::json::parse_outline(body);
      if (!parsed) co_return fail("invalid JSON-RPC message: response body is not JSON: " + parsed.error());
      if (auto session = session_.lock())
        co_await session->deliver(std::move(parsed->value), parsed->cut, parsed->replaced);
      co_return Status{};
    }
    if (!expect_id) co_return Status{};
    co_return fail(ErrorKind::Other,
                   fmt::format("unexpected content type: {}", s.header("content-type").value_or("none")));
  }

  // A new session in place of `ended`, unless another request has started one already.
  rt::Task<Status> renew_session(std::string ended) {
    auto guard = co_await renewing_.lock();
    {
      std::lock_guard lock(mutex_);
      if (session_id_ != ended) co_return Status{};
      session_id_.reset();
      protocol_version_.reset();
    }
    auto session = session_.lock();
    if (!session) co_return fail(ErrorKind::Other, "Transport closed");
    log::info(kClientLog, "MCP server {} ended its session; starting a new one", http::redact_url(settings_.url));
    co_return co_await session->initialize();
  }

  // A coroutine's parameters live in its frame, unlike a lambda's captures: the detached
  // job holds the transport through its own argument.
  static rt::Task<void> end_session(std::shared_ptr<HttpTransport> self) {
    auto request = co_await self->base_request("DELETE");
    if (!request) co_return;
    request->request.total_timeout = std::chrono::seconds(5);
    (void)co_await http::fetch(std::move(request->request), CancellationToken());
  }

  // A failure that ends the connection: the next use of the server connects afresh.
  Status lost(std::string reason) {
    if (auto session = session_.lock()) session->on_closed(reason);
    return fail(ErrorKind::Other, std::move(reason));
  }

  struct Prepared {
    http::Request request;
    std::optional<std::string> token;       // the bearer token it carries
    std::optional<std::string> session_id;  // the session it belongs to
  };

  // A request to the server with its headers; `token` in place of the auth's next one.
  // While a new session is being set up, a request waits for it (`waits`, all but the
  // setting up's own): it goes with the new session's id, never with none.
  rt::Task<Result<Prepared>> base_request(std::string method, bool waits = true,
                                          std::optional<std::string> token = std::nullopt) {
    if (waits && !renewing_.try_lock()) {
      log::info(kClientLog, "A request to MCP server {} waits for its new session", http::redact_url(settings_.url));
      (void)co_await renewing_.lock();
    }
    Prepared p;
    http::Request& r = p.request;
    r.method = std::move(method);
    r.url = settings_.url;
    r.connect_timeout = std::chrono::seconds(30);
    r.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStreamIdle);
    static constexpr std::string_view kOwn[] = {
        "content-type", "accept", "mcp-session-id", "mcp-protocol-version", "last-event-id", "content-length", "host"};
    if (settings_.auth && !token) {
      auto t = co_await settings_.auth->token();
      if (!t) co_return fail(t.error());
      token = std::move(*t);
    }
    for (const auto& [name, value] : settings_.headers) {
      bool own = std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn);
      if (own || (token && name == "authorization")) continue;
      r.headers.emplace_back(name, value);
    }
    if (token) r.headers.emplace_back("authorization", "Bearer " + *token);
    p.token = std::move(token);
    std::lock_guard lock(mutex_);
    if (session_id_) r.headers.emplace_back("mcp-session-id", *session_id_);
    if (protocol_version_) r.headers.emplace_back("mcp-protocol-version", *protocol_version_);
    p.session_id = session_id_;
    co_return p;
  }

  struct Opened {
    Result<std::unique_ptr<http::Stream>> stream;  // its failure: the connection's
    bool with_token = false;
    std::optional<std::string> session;  // the session id the request carried
  };

  // Opens a request (`fill` adds its own headers and body). A 401 to the token it carried
  // gets that token renewed and the request sent once more (RFC 6750 §3.1). The failure
  // is the auth's.
  rt::Task<Result<Opened>> open(std::string method, const std::function<void(http::Request&)>& fill,
                                bool waits = true) {
    auto first = co_await base_request(method, waits);
    if (!first) co_return fail(first.error());
    std::optional<std::string> sent = first->token;
    fill(first->request);
    Opened out{co_await http::open_stream(std::move(first->request), closing_), sent.has_value(), first->session_id};
    if (!out.stream || (*out.stream)->status() != 401 || !settings_.auth || !sent) co_return out;
    auto renewed = co_await settings_.auth->renew(std::move(*sent));
    if (!renewed) co_return fail(renewed.error());
    auto again = co_await base_request(std::move(method), waits, std::move(*renewed));
    if (!again) co_return fail(again.error());
    fill(again->request);
    out.session = again->session_id;
    out.stream = co_await http::open_stream(std::move(again->request), closing_);
    co_return out;
  }

  rt::Task<std::string> status_error(http::Stream& s, bool with_token) {
    std::string body;
    while (body.size() < kMaxErrorBody) {
      auto chunk = co_await s.next_chunk();
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
    std::string reason = s.reason().empty() ? http::reason_phrase(s.status()) : s.reason();
    std::string text = fmt::format("HTTP {} {}", s.status(), reason);
    std::string clean = sanitize_utf8(body);
    auto trimmed = trim_white_space(clean);
    if (!trimmed.empty()) text += fmt::format(": {}", trimmed);
    if (settings_.auth && (s.status() == 401 || s.status() == 403))
      text = settings_.auth->refused(s.status(), s.headers(), std::move(text), with_token);
    co_return text;
  }

  // Reads an event stream to its end, handing each message to the session. When the
  // stream ends before the answer to `expect_id`, it is resumed with a GET carrying the
  // last event id, after the delay the server asked for, as often as the server takes the
  // resumption: the call's own end (its caller's) bounds those. A resumption that cannot
  // be sent is tried again, up to kMaxFailedResumes in a row; one refused ends the call.
  rt::Task<Status> read_events(std::unique_ptr<http::Stream> stream, const json* expect_id) {
    std::optional<std::string> last_id;
    std::uint64_t retry_ms = 1000;
    bool answered = false;
    for (;;) {
      sse::BlockBuffer buffer;
      bool ended = false;
      while (!ended) {
        while (auto block = buffer.next_block_view()) {
          sse::Event event(*block);
          // An empty id clears the last one: the stream then has nothing to resume from.
          if (auto id = event.id()) last_id = id->empty() ? std::nullopt : std::optional<std::string>(*id);
          if (auto retry = event.retry_ms()) retry_ms = *retry;
          if (!event.has_data() || trim_white_space(event.data()).empty()) continue;
          if (!event.type().empty() && event.type() != "message") continue;
          auto message = vexa::json::parse_outline(event.data());
          auto session = session_.lock();
          if (!session) co_return fail(ErrorKind::Other, "Transport closed");
          if (!message) {
            session->on_invalid(event.data(), "event data is not JSON: " + message.error().text);
            continue;
          }
          if (is_answer_to(message->value, expect_id)) answered = true;
          co_await session->deliver(std::move(message->value), message->cut, message->replaced);
        }
        if (answered) co_return Status{};
        auto chunk = co_await stream->next_chunk();
        if (!chunk) {
          if (closing_.is_cancelled()) co_return fail(ErrorKind::Other, "Transport closed");
          if (!last_id) co_return fail(ErrorKind::Other, fmt::format("error reading event stream: {}", chunk.error()));
          ended = true;
        } else if (!*chunk) {
          ended = true;
        } else {
          buffer.append(**chunk);
          if (buffer.size() > kMaxBody) co_return fail(ErrorKind::Other, "event larger than 64 MiB");
        }
      }
      if (!expect_id) co_return Status{};
      if (!last_id) co_return fail(ErrorKind::Other, "event stream ended before the answer arrived");
      auto resumed = co_await resume(*last_id, retry_ms);
      if (!resumed) co_return fail(std::move(resumed.error()));
      stream = std::move(*resumed);
    }
  }

  // The stream resumed after `last_id`, each try after the server's delay.
  rt::Task<Result<std::unique_ptr<http::Stream>>> resume(const std::string& last_id, std::uint64_t retry_ms) {
    for (int failed = 1;; ++failed) {
      auto delay = std::chrono::milliseconds(std::min<std::uint64_t>(retry_ms, 60'000));
      (void)co_await rt::first_of(rt::sleep_for(delay), rt::wait_cancelled(closing_));
      if (closing_.is_cancelled()) co_return fail(ErrorKind::Other, "Transport closed");
      auto next = co_await open("GET", [&last_id](http::Request& r) {
        r.headers.emplace_back("accept", "text/event-stream");
        r.headers.emplace_back("last-event-id", last_id);
      });
      if (!next) co_return fail(next.error());
      if (!next->stream) {
        if (closing_.is_cancelled()) co_return fail(ErrorKind::Other, "Transport closed");
        log::debug(kClientLog, "Failed to resume an MCP event stream ({} in a row): {}", failed, next->stream.error());
        if (failed < kMaxFailedResumes) continue;
        auto ended = lost(fmt::format("error resuming event stream: {}", next->stream.error()));
        co_return fail(std::move(ended.error()));
      }
      auto& s = **next->stream;
      if (s.status() < 200 || s.status() >= 300)
        co_return fail(ErrorKind::Other, co_await status_error(s, next->with_token));
      co_return std::move(*next->stream);
    }
  }

  rt::Executor ex_;
  HttpSettings settings_;
  std::weak_ptr<Session> session_;
  CancellationToken closing_;
  std::mutex mutex_;
  rt::AsyncMutex renewing_;  // one new session at a time
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
};

}  // namespace

std::shared_ptr<Transport> http_transport(rt::Executor ex, HttpSettings settings) {
  return std::make_shared<HttpTransport>(std::move(ex), std::move(settings));
}

}  // namespace vexa::mcp::detail
