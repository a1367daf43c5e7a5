#pragma once
// The page's event socket on a running `vexa --headless`: every event it receives, in
// order, with waits for the first one that matches.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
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

class EventSocket {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  explicit EventSocket(const VexaProcess& vexa) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::connect(ws_.next_layer(), std::array{tcp::endpoint(asio::ip::address_v4::loopback(), vexa.port())});
    std::string token = vexa.token();
    ws_.set_option(boost::beast::websocket::stream_base::decorator([token](boost::beast::websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(vexa.port()), "/ipc/events");
    reader_ = std::thread([this] { read_all(); });
  }
  ~EventSocket() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }

  // The first event (at index `from` or later) that `match` accepts, waiting up to 60 s;
  // its index in `events()`.
  template <class Match>
  std::pair<std::size_t, Event> wait_event(Match match, const std::string& what, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    bool found = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (; i < events_.size(); ++i)
        if (match(events_[i])) return true;
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no event: " << what;
      return {events_.size(), Event{}};
    }
    return {i, events_[i]};
  }
  // The same within `wait`, without failing the test when none came.
  template <class Match>
  std::optional<std::pair<std::size_t, Event>> poll_event(Match match, std::chrono::milliseconds wait,
                                                          std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    if (!changed_.wait_for(lock, wait, [&] {
          for (; i < events_.size(); ++i)
            if (match(events_[i])) return true;
          return false;
        }))
      return std::nullopt;
    return std::pair{i, events_[i]};
  }
  std::pair<std::size_t, Event> wait_named(const std::string& name, std::size_t from = 0) {
    return wait_event([&](const Event& e) { return e.name == name; }, name, from);
  }

  // Session events ("assistant://event" envelopes): the first that `match` accepts.
  template <class Match>
  std::pair<std::size_t, nlohmann::json> wait_for(Match match, const std::string& what, std::size_t from = 0) {
    auto [at, e] = wait_event([&](const Event& e) { return e.name == "assistant://event" && match(e.payload); }, what,
                              assistant_index(from));
    return {envelope_index(at), e.payload};
  }
  std::pair<std::size_t, nlohmann::json> wait_type(const std::string& type, const std::string& run_id,
                                                   std::size_t from = 0) {
    return wait_for(
        [&](const nlohmann::json& e) { return e["event"]["type"] == type && e.value("runId", "") == run_id; },
        type + " of " + run_id, from);
  }
  std::vector<nlohmann::json> envelopes() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == "assistant://event") out.push_back(e.payload);
    return out;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The messages of channel `id` received so far, in order.
  std::vector<nlohmann::json> channel(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    return it == channels_.end() ? std::vector<nlohmann::json>() : it->second;
  }
  // Waits up to 60 s for vexa to close the socket; whether it did with a close frame.
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return closed_.has_value(); });
    return closed_ && *closed_ == boost::beast::websocket::error::closed;
  }

 private:
  // Session-event positions count session events only.
  std::size_t assistant_index(std::size_t envelope) {
    std::lock_guard lock(mutex_);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].name != "assistant://event") continue;
      if (seen++ == envelope) return i;
    }
    return events_.size();
  }
  std::size_t envelope_index(std::size_t at) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t i = 0; i < at && i < events_.size(); ++i) n += events_[i].name == "assistant://event";
    return n;
  }

  void read_all() {
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        std::lock_guard lock(mutex_);
        closed_ = ec;
        changed_.notify_all();
        return;
      }
      // One frame, or several sent as one message.
      auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      if (message.is_object()) message = nlohmann::json::array({std::move(message)});
      if (!message.is_array()) continue;
      std::lock_guard lock(mutex_);
      for (auto& frame : message) {
        if (!frame.is_object()) continue;
        if (frame["kind"] == "channel") channels_[frame["channel"].get<std::string>()].push_back(frame["message"]);
        if (frame["kind"] == "event")
          events_.push_back({frame["event"].get<std::string>(), std::move(frame["payload"])});
      }
      changed_.notify_all();
    }
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::map<std::string, std::vector<nlohmann::json>> channels_;
  std::optional<boost::system::error_code> closed_;
};

}  // namespace vexa::testing
