#pragma once
// A page's event socket as the page opens it (named, "/ipc/events?page=<id>"), keeping the
// terminal output of its channels and checking their order; for tests and benchmarks.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/terminal_events.hpp"
#include "support/vexa_process.hpp"

namespace vexa::testing {

// A page's event socket, named as the page names it, keeping the terminal output of its
// channels and checking their order.
class TerminalPage {
  using tcp = boost::asio::ip::tcp;

 public:
  TerminalPage(const VexaProcess& vexa, std::string page) : page_(std::move(page)) {
    boost::asio::connect(ws_.next_layer(),
                         std::array{tcp::endpoint(boost::asio::ip::address_v4::loopback(), vexa.port())});
    std::string token = vexa.token();
    ws_.set_option(boost::beast::websocket::stream_base::decorator([token](boost::beast::websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(vexa.port()), "/ipc/events?page=" + page_);
    reader_ = std::thread([this] { read_all(); });
  }
  ~TerminalPage() { leave(); }
  void leave() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }

  std::string channel(int n) const { return page_ + ":" + std::to_string(n); }

  struct Stream {
    std::string bytes;
    std::uint64_t next = 0;
    bool out_of_order = false;
    std::optional<std::optional<std::uint32_t>> exit;
    int exits = 0;
  };
  template <class Pred>
  bool wait(const std::string& channel, Pred done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(streams_[channel]); });
  }
  bool wait_text(const std::string& channel, const std::string& text, std::size_t from = 0) {
    return wait(channel, [&](const Stream& s) { return s.bytes.find(text, from) != std::string::npos; });
  }
  Stream stream(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return streams_[channel];
  }
  std::size_t size(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return streams_[channel].bytes.size();
  }
  // Room for `bytes` of output on `channel`, its memory touched now rather than while the
  // output arrives; taken from a forgotten channel when there is one.
  void reserve(const std::string& channel, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    std::string& kept = streams_[channel].bytes;
    if (kept.empty()) kept.swap(spare_);
    if (kept.capacity() >= bytes) return;
    const std::size_t size = kept.size();
    kept.resize(bytes);
    kept.resize(size);
  }
  // Lets go of what a channel received (a benchmark's finished round); its memory serves
  // the next reserve. Later frames of it are still checked for order.
  void forget(const std::string& channel) {
    std::lock_guard lock(mutex_);
    spare_.swap(streams_[channel].bytes);
    std::string().swap(streams_[channel].bytes);
    spare_.clear();
  }

 private:
  // Output frames are taken apart by position (the bridge writes their members in a fixed
  // order and Base64 needs no escapes), so reading keeps pace with a fast terminal.
  static bool split_output_frame(std::string_view f, std::string& channel, std::uint64_t& index,
                                 std::string_view& b64) {
    constexpr std::string_view head = R"({"kind":"channel","channel":")";
    constexpr std::string_view data = R"(,"message":{"type":"output","dataB64":")";
    if (!f.starts_with(head)) return false;
    auto end = f.find('"', head.size());
    auto idx = f.find(R"(,"index":)", end);
    auto msg = f.find(data, idx);
    if (end == f.npos || idx == f.npos || msg == f.npos || !f.ends_with("\"}}")) return false;
    channel = std::string(f.substr(head.size(), end - head.size()));
    index = std::stoull(std::string(f.substr(idx + 9, msg - idx - 9)));
    b64 = f.substr(msg + data.size(), f.size() - msg - data.size() - 3);
    return true;
  }

  // Output is decoded straight onto the end of its stream: no copy per frame, and what a
  // channel keeps is only what it received.
  static void append_base64(std::string& bytes, std::string_view b64) {
    const std::size_t at = bytes.size();
    bytes.resize(at + b64.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data() + at),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    bytes.resize(n < 0 ? at : at + static_cast<std::size_t>(n) - pad);
  }

  void read_all() {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      buffer.consume(buffer.size());
      ws_.read(buffer, ec);
      if (ec) return;
      std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::string channel;
      std::uint64_t index = 0;
      std::string_view b64;
      if (split_output_frame(text, channel, index, b64)) {
        std::lock_guard lock(mutex_);
        Stream& s = streams_[channel];
        if (index != s.next++) s.out_of_order = true;
        append_base64(s.bytes, b64);
        changed_.notify_all();
        continue;
      }
      // Any other frame, or several small ones sent as one message.
      auto message = nlohmann::json::parse(text, nullptr, false);
      if (message.is_object()) message = nlohmann::json::array({std::move(message)});
      if (!message.is_array()) continue;
      std::lock_guard lock(mutex_);
      for (const auto& frame : message) {
        if (!frame.is_object() || frame["kind"] != "channel") continue;
        Stream& s = streams_[frame["channel"].get<std::string>()];
        if (frame["index"].get<std::uint64_t>() != s.next++) s.out_of_order = true;
        TerminalMessage m = read_terminal_message(frame["message"]);
        if (m.exit) {
          s.exit = m.code;
          ++s.exits;
        } else {
          s.bytes += m.bytes;
        }
      }
      changed_.notify_all();
    }
  }

  std::string page_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<tcp::socket> ws_{io_};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Stream> streams_;
  std::string spare_;
};

}  // namespace vexa::testing
