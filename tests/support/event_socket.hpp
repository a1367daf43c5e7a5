#pragma once
// The page's event socket on a real `vexa --headless`: every assistant event it receives,
// in order, with waits for the ones a test expects.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/vexa_process.hpp"

namespace vexa::testing {
namespace event_socket_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// The page's event socket: every assistant event it receives, in order.
class EventSocket {
 public:
  explicit EventSocket(const VexaProcess& vexa) {
    asio::connect(ws_.next_layer(), std::array{tcp::endpoint(asio::ip::address_v4::loopback(), vexa.port())});
    std::string token = vexa.token();
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1:" + std::to_string(vexa.port()), "/ipc/events");
    reader_ = std::thread([this] { read_all(); });
  }
  ~EventSocket() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }

  // The first envelope (after `from`) that `match` accepts, waiting up to 30 s; its index.
  template <class Match>
  std::pair<std::size_t, json> wait_for(Match match, const std::string& what, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    bool found = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (; i < envelopes_.size(); ++i)
        if (match(envelopes_[i])) return true;
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no event: " << what;
      return {envelopes_.size(), nullptr};
    }
    return {i, envelopes_[i]};
  }
  std::pair<std::size_t, json> wait_type(const std::string& type, const std::string& run_id, std::size_t from = 0) {
    return wait_for([&](const json& e) { return e["event"]["type"] == type && e.value("runId", "") == run_id; },
                    type + " of " + run_id, from);
  }
  std::vector<json> envelopes() {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }

 private:
  void read_all() {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return;
      auto frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!frame.is_object() || frame["kind"] != "event" || frame["event"] != "assistant://event") continue;
      std::lock_guard lock(mutex_);
      envelopes_.push_back(frame["payload"]);
      changed_.notify_all();
    }
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> envelopes_;
};

}  // namespace event_socket_detail

using event_socket_detail::EventSocket;

}  // namespace vexa::testing
