/*
 * Connects to the program's event socket and collects what it pushes. The constructor connects and
 * shakes hands, then starts a thread that runs read_all, which sorts frames into channel messages
 * and events under the mutex and signals each change. The first read error ends the thread and is
 * kept for wait_closed.
 */
#include "support/event_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vexa::testing {

struct EventSocket::Socket {
  // Declared before the stream, which is built on it and must be destroyed first.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
};

EventSocket::EventSocket(const VexaProcess& vexa) : socket_(std::make_unique<Socket>()) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::connect(socket_->ws.next_layer(), std::array{tcp::endpoint(asio::ip::address_v4::loopback(), vexa.port())});
  std::string token = vexa.token();
  // Must be set before the handshake, whose upgrade request carries the token.
  socket_->ws.set_option(
      boost::beast::websocket::stream_base::decorator([token](boost::beast::websocket::request_type& req) {
        req.set(boost::beast::http::field::authorization, "Bearer " + token);
      }));
  socket_->ws.handshake("127.0.0.1:" + std::to_string(vexa.port()), "/ipc/events");
  reader_ = std::thread([this] { read_all(); });
}
EventSocket::~EventSocket() {
  boost::system::error_code ec;
  // Wakes the reader from its blocking read, so that the join can finish.
  socket_->ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  if (reader_.joinable()) reader_.join();
}

bool EventSocket::wait_closed() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(60), [&] { return closed_.has_value(); });
  // True only for a proper WebSocket close; a dropped connection or 60 seconds without an end
  // gives false.
  return closed_ && *closed_ == boost::beast::websocket::error::closed;
}

void EventSocket::read_all() {
  for (;;) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    socket_->ws.read(buffer, ec);
    if (ec) {
      std::lock_guard lock(mutex_);
      closed_ = ec;
      changed_.notify_all();
      return;
    }
    // One frame, or several sent as one message.
    auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
    // A lone frame is wrapped to share the loop below. Invalid JSON parses to a discarded value,
    // neither object nor array, and is skipped.
    if (message.is_object()) message = nlohmann::json::array({std::move(message)});
    if (!message.is_array()) continue;
    std::lock_guard lock(mutex_);
    for (auto& frame : message) {
      if (!frame.is_object()) continue;
      if (frame["kind"] == "channel") channels_[frame["channel"].get<std::string>()].push_back(frame["message"]);
      if (frame["kind"] == "event") events_.push_back({frame["event"].get<std::string>(), std::move(frame["payload"])});
    }
    changed_.notify_all();
  }
}

}  // namespace vexa::testing
