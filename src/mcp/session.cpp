/*
 * Runs the JSON-RPC conversation on top of a Transport. request files a one-shot sender in
 * pending_ under its id, sends the message and waits; the transport hands incoming messages to
 * deliver, which completes the matching sender, forwards progress to a subscriber, or answers a
 * request from the server. start has to come first, then initialize, which agrees on a protocol
 * version. close and on_closed both end in fail_all, so waiting requests get an error instead of
 * hanging. pending_ and progress_ have separate mutexes, and neither is held across a co_await.
 */
#include "mcp/session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/bounded.hpp"
#include "mcp/jsonrpc.hpp"
#include "util/log.hpp"

namespace vexa::mcp::detail {
namespace asio = boost::asio;

namespace {

// The serialized form keeps JSON types apart: the number 1 gives the key 1, while the string "1"
// keeps its quotes and is a different key.
std::string id_key(const json& id) { return id.dump(); }

json client_info() { return json{{"name", "vexa-mcp-client"}, {"version", "1.0.0"}}; }

}  // namespace

bool is_supported_version(std::string_view v) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) !=
         kSupportedProtocolVersions.end();
}

std::string describe_rpc_error(const json& error) {
  long long code = 0;
  std::string message;
  if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = c->get<long long>();
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
  }
  // Code -32602, message Bad input and data field x give: MCP error -32602: Bad input (x). Missing
  // or mistyped parts fall back to code 0 and an empty message, so any JSON value is accepted
  // here.
  std::string out = fmt::format("MCP error {}: {}", code, message);
  if (error.is_object())
    if (auto d = error.find("data"); d != error.end() && !d->is_null())
      out += fmt::format(" ({})", d->is_string() ? d->get<std::string>() : d->dump());
  return out;
}

// ---------------------------------------------------------------- progress subscriptions

ProgressSubscription::~ProgressSubscription() {
  // Unregistering first means later notifications no longer look up this channel; closing it then
  // releases a forward_progress that is still waiting for room.
  if (auto s = session_.lock()) s->unsubscribe(key_);
  ch_->close();
}

rt::Task<std::optional<json>> ProgressSubscription::next() {
  auto [ec, value] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<json>(std::move(value));
}

std::unique_ptr<ProgressSubscription> Session::subscribe(const json& token) {
  auto ch = std::make_shared<ProgressChannel>(ex_, 16);
  std::string key = id_key(token);
  {
    std::unique_lock lock(progress_mutex_);
    progress_[key] = ch;
  }
  // The subscription holds the session weakly, so an open subscription does not keep the session
  // alive.
  return std::make_unique<ProgressSubscription>(weak_from_this(), std::move(key), std::move(ch));
}

void Session::unsubscribe(const std::string& key) {
  std::unique_lock lock(progress_mutex_);
  progress_.erase(key);
}

rt::Task<void> Session::forward_progress(json params) {
  std::shared_ptr<ProgressChannel> ch;
  if (params.is_object())
    if (auto t = params.find("progressToken"); t != params.end()) {
      // The lock covers only the lookup. The copied shared_ptr keeps the channel alive through the
      // send below, which may wait while 16 notifications are queued and holds up the delivering
      // transport for that time.
      std::shared_lock lock(progress_mutex_);
      if (auto it = progress_.find(id_key(*t)); it != progress_.end()) ch = it->second;
    }
  if (!ch) co_return;  // nobody asked for it
  auto [ec] =
      co_await ch->async_send(boost::system::error_code{}, std::move(params), asio::as_tuple(asio::use_awaitable));
  if (ec) log::warn(kClientLog, "Failed to send progress notification: {}", ec.message());
}

// ---------------------------------------------------------------- session

Session::Session(rt::Executor ex, std::shared_ptr<Transport> transport)
    : ex_(std::move(ex)), transport_(std::move(transport)) {}

Session::~Session() { close(); }

// The session must already be owned by a shared_ptr, otherwise weak_from_this is empty and the
// transport has nobody to deliver to.
void Session::start() { transport_->start(weak_from_this()); }

json Session::next_request_id() { return json(++next_id_); }

void Session::close() {
  // The exchange lets one caller through; later calls, the destructor's included, return at once.
  if (closed_.exchange(true)) return;
  transport_->close();
  fail_all("Transport closed");
}

void Session::fail_all(const std::string& reason) {
  std::unordered_map<std::string, rt::OneShotSender<Result<json>>> pending;
  {
    // The entries are taken out under the lock and answered after it is released, because a
    // request that finishes locks the same mutex in its Forget destructor. The first close reason
    // is kept for later requests, while the entries taken here get the reason of this call.
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_);
    if (!close_reason_) close_reason_ = reason;
  }
  for (auto& [id, reply] : pending) reply.send(fail(ErrorKind::Other, reason));
}

void Session::on_closed(std::string reason) {
  // closed_ is set before fail_all so that no request can register after the map was emptied. The
  // transport is closed here too, since a later close() returns early once the flag is set.
  closed_.store(true);
  fail_all(reason);
  transport_->close();
}

void Session::on_invalid(std::string_view line, std::string_view why) {
  if (!initialized_.load()) {
    // A server that does not speak JSON-RPC fails its handshake at once.
    on_closed(fmt::format("invalid JSON-RPC message: {}", why));
    return;
  }
  log::warn(kClientLog, "Ignoring invalid message from MCP server: {} ({} bytes)", why, line.size());
}

rt::Task<void> Session::deliver(json message, bool cut, bool replaced) {
  if (replaced) log::warn(kClientLog, "MCP server sent text that is not valid UTF-8; read with U+FFFD in its place");
  if (!message.is_array()) co_return co_await deliver_one(std::move(message), cut);
  // A batch: its elements are messages, never batches of their own.
  for (auto& m : message) co_await deliver_one(std::move(m), cut);
}

rt::Task<void> Session::deliver_one(json message, bool cut) {
  // This also rejects an array inside a batch.
  if (!message.is_object()) co_return on_invalid("", "not a JSON object");
  auto method = message.find("method");
  auto id = message.find("id");
  // A cut message goes on only if it looks like a response: its id still finds the waiting
  // request, which can then fail with a clear reason. Cut requests and notifications are dropped.
  if (cut && (method != message.end() || id == message.end())) {
    log::warn(kClientLog, "Ignoring MCP server message nested deeper than {} levels", vexa::json::kMaxOutsideDepth);
    co_return;
  }
  if (method != message.end() && method->is_string()) {
    json params = message.contains("params") ? message["params"] : json::object();
    // A null id counts as no id, so such a message is handled as a notification and gets no
    // answer.
    if (id != message.end() && !id->is_null()) {
      answer_server_request(std::move(message));
    } else if (*method == "notifications/progress") {
      co_await forward_progress(std::move(params));
    }
    co_return;  // other notifications are of no use to us
  }
  if (id == message.end()) co_return on_invalid("", "neither a request, a notification nor a response");
  rt::OneShotSender<Result<json>> reply;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id_key(*id));
    if (it == pending_.end()) co_return;  // an answer to a request we gave up on
    // Moving the sender out and erasing the entry in one locked step means a second answer with
    // the same id finds nothing.
    reply = std::move(it->second);
    pending_.erase(it);
  }
  if (cut) {
    reply.send(fail(ErrorKind::Other, fmt::format("MCP server sent a message nested deeper than {} levels",
                                                  vexa::json::kMaxOutsideDepth)));
  } else if (auto e = message.find("error"); e != message.end()) {
    reply.send(fail(ErrorKind::Other, describe_rpc_error(*e)));
  } else if (auto r = message.find("result"); r != message.end()) {
    reply.send(std::move(*r));
  } else {
    reply.send(fail(ErrorKind::Other, "invalid JSON-RPC response: no result and no error"));
  }
}

void Session::answer_server_request(json request) {
  const std::string method = request["method"].get<std::string>();
  json answer;
  if (method == "ping") {
    answer = jsonrpc::result_answer(request["id"], json::object());
  } else if (method == "roots/list") {
    answer = jsonrpc::result_answer(request["id"], json{{"roots", json::array()}});
  } else if (method == "elicitation/create") {
    // The server is told at once that no user input will come, so it need not wait for any.
    answer = jsonrpc::result_answer(request["id"], json{{"action", "decline"}});
  } else {
    answer = jsonrpc::error_answer(request["id"], jsonrpc::error_object(jsonrpc::kMethodNotFound, method));
  }
  // Sent from a separate coroutine so that the reader delivering this request can go on without
  // waiting for the write.
  rt::spawn_detached(ex_, send_answer(shared_from_this(), std::move(answer)), "mcp server request answer");
}

// Detached: the session and the answer travel in the coroutine's own parameters.
rt::Task<void> Session::send_answer(std::shared_ptr<Session> self, json answer) {
  auto st = co_await self->transport_->send(answer, nullptr);
  if (!st) log::debug(kClientLog, "Failed to answer MCP server request: {}", st.error());
}

rt::Task<Result<json>> Session::request(std::string method, json params) {
  json id = next_request_id();
  std::string key = id_key(id);
  auto [reply, receiver] = rt::make_oneshot<Result<json>>(ex_);
  {
    // Checking closed_ under the lock that fail_all takes leaves no gap: a request either sees the
    // flag or is in the map when fail_all empties it. Registering comes before sending because the
    // answer can arrive before send returns.
    std::lock_guard lock(pending_mutex_);
    if (closed_.load()) co_return fail(ErrorKind::Other, close_reason_.value_or("Transport closed"));
    pending_.emplace(key, std::move(reply));
  }
  // An abandoned request leaves no entry behind.
  struct Forget {
    Session* s;
    std::string key;
    ~Forget() {
      std::lock_guard lock(s->pending_mutex_);
      s->pending_.erase(key);
    }
  } forget{this, key};
  json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  auto sent = co_await transport_->send(message, &id);
  if (!sent) {
    std::lock_guard lock(pending_mutex_);
    // If the entry is already gone, an answer or a close got there first, and its outcome is
    // received below in place of the send error.
    if (pending_.erase(key)) co_return fail(sent.error());
  }
  auto answer = co_await receiver.receive();
  if (!answer) co_return fail(ErrorKind::Other, close_reason_.value_or("Transport closed"));
  co_return std::move(*answer);
}

rt::Task<Status> Session::notify(std::string method, json params) {
  if (closed_.load()) co_return fail(ErrorKind::Other, "Transport closed");
  json message{{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  co_return co_await transport_->send(message, nullptr);
}

rt::Task<Status> Session::initialize() {
  json params{{"protocolVersion", kProtocolVersion}, {"capabilities", json::object()}, {"clientInfo", client_info()}};
  auto result = co_await request("initialize", std::move(params));
  if (!result) co_return fail(result.error());
  if (!result->is_object()) co_return fail(ErrorKind::Other, "unexpected initialize result: not an object");
  auto v = result->find("protocolVersion");
  if (v == result->end() || !v->is_string())
    co_return fail(ErrorKind::Other, "unexpected initialize result: no protocolVersion");
  if (!is_supported_version(v->get<std::string>()))
    co_return fail(ErrorKind::Other, fmt::format("unsupported protocol version: {}", v->get<std::string>()));
  // The version is set before the next message goes out, so the transport already knows it when it
  // sends notifications/initialized. From the store on, an invalid message is logged and ignored
  // instead of ending the session.
  transport_->set_protocol_version(v->get<std::string>());
  initialized_.store(true);
  auto sent = co_await notify("notifications/initialized", json());
  if (!sent) co_return fail(sent.error());
  co_return Status{};
}

}  // namespace vexa::mcp::detail
