#pragma once
// One JSON-RPC session with an MCP server, whatever carries its messages: requests
// matched to their answers by id, notifications, the initialize handshake, and the
// answers to what the server sends on its own. Internal to the MCP client.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "util/oneshot.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace vexa::mcp::detail {

using json = nlohmann::json;

inline constexpr std::string_view kClientLog = "vexa_lib::mcp::client";
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
// The protocol versions we speak, newest first.
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                               "2024-11-05"};
bool is_supported_version(std::string_view v);

class Session;

// Carries the messages of one session. Incoming messages go to the session given at start.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void start(std::weak_ptr<Session> session) = 0;
  // Sends one message. The HTTP transport also delivers what the server answers on that
  // request before it returns; `expect_id` names the answer it waits for, if any.
  virtual rt::Task<Status> send(const json& message, const json* expect_id) = 0;
  // Called once the handshake agreed on a protocol version.
  virtual void set_protocol_version(std::string) {}
  // Idempotent, callable from any thread; ends the transport (kills a child, ends streams).
  virtual void close() = 0;
};

// Progress notifications of one request, at most 16 waiting; see Session::subscribe.
using ProgressChannel = rt::asio::experimental::concurrent_channel<void(boost::system::error_code, json)>;

class ProgressSubscription {
 public:
  ProgressSubscription(std::weak_ptr<Session> session, std::string key, std::shared_ptr<ProgressChannel> ch)
      : session_(std::move(session)), key_(std::move(key)), ch_(std::move(ch)) {}
  ~ProgressSubscription();
  ProgressSubscription(const ProgressSubscription&) = delete;
  ProgressSubscription& operator=(const ProgressSubscription&) = delete;
  // The next notification (the whole "params" object); none once the session ended.
  rt::Task<std::optional<json>> next();

 private:
  std::weak_ptr<Session> session_;
  std::string key_;
  std::shared_ptr<ProgressChannel> ch_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(rt::Executor ex, std::shared_ptr<Transport> transport);
  ~Session();

  void start();
  // "initialize", then "notifications/initialized". Errors are the library's description.
  rt::Task<Status> initialize();

  // A request and its result; JSON-RPC errors, a closed transport and transport
  // failures are error texts. Dropping the call forgets the request.
  rt::Task<Result<json>> request(std::string method, json params);
  rt::Task<Status> notify(std::string method, json params);
  // Registers for the progress notifications carrying `token`; replaces an earlier one.
  std::unique_ptr<ProgressSubscription> subscribe(const json& token);
  json next_request_id();

  bool closed() const { return closed_.load(); }
  void close();

  // From the transport, as json::parse_outline read it. `cut`: parts of the message nested
  // too deep were left out; a response then fails its request. `replaced`: text that was
  // not valid UTF-8 reads with U+FFFD in its place.
  rt::Task<void> deliver(json message, bool cut = false, bool replaced = false);
  void on_invalid(std::string_view line, std::string_view why);
  void on_closed(std::string reason);
  rt::Executor executor() const { return ex_; }

 private:
  friend class ProgressSubscription;
  rt::Task<void> deliver_one(json message, bool cut);
  void fail_all(const std::string& reason);
  void answer_server_request(json request);
  static rt::Task<void> send_answer(std::shared_ptr<Session> self, json answer);
  rt::Task<void> forward_progress(json params);
  void unsubscribe(const std::string& key);

  rt::Executor ex_;
  std::shared_ptr<Transport> transport_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<long long> next_id_{0};
  std::mutex pending_mutex_;
  std::unordered_map<std::string, rt::OneShotSender<Result<json>>> pending_;
  std::optional<std::string> close_reason_;
  std::shared_mutex progress_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ProgressChannel>> progress_;
};

// "MCP error -32601: Method not found".
std::string describe_rpc_error(const json& error);

}  // namespace vexa::mcp::detail
