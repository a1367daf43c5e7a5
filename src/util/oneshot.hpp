#pragma once
// A one-shot reply channel: the sender delivers one value, or is dropped without one,
// which the receiver sees as "closed". Safe across threads.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::rt {

template <class T>
using OneShotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotChannel<T>> ch) : ch_(std::move(ch)) {}
  OneShotSender(OneShotSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // False when the receiver is gone (or a value was sent already).
  bool send(T value) {
    if (!ch_) return false;
    auto ch = std::exchange(ch_, nullptr);
    // The receiver keeps the channel alive while it may still receive.
    if (ch.use_count() < 2) return false;
    return ch->try_send(boost::system::error_code{}, std::move(value));
  }

 private:
  void drop() {
    // Closing discards a buffered value, so only a sender that never sent closes.
    if (auto ch = std::exchange(ch_, nullptr)) ch->close();
  }
  std::shared_ptr<OneShotChannel<T>> ch_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotChannel<T>> ch) : ch_(std::move(ch)) {}
  // The value, or none when the sender was dropped without sending. A cancelled wait
  // throws like any cancelled operation, so the waiter's guards see an abandoned wait.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    co_return std::optional<T>(std::move(value));
  }

 private:
  std::shared_ptr<OneShotChannel<T>> ch_;
};

template <class T, class Executor>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Executor ex) {
  auto ch = std::make_shared<OneShotChannel<T>>(ex, 1);
  return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

}  // namespace vexa::rt
