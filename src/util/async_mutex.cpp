#include "util/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vexa::rt {

namespace asio = boost::asio;

// A hand-over sent before the waiter starts to wait is not lost, and the channel is safe
// to use from another thread.
struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by mutex_
};

AsyncMutex::AsyncMutex() = default;
AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard l(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard l(mutex_);
    if (waiter->granted) co_return Guard(this);
    // Cancelled while waiting: leave the queue without taking the lock.
    std::erase(waiters_, waiter);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard l(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter: locked_ stays true.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->wake.try_send(boost::system::error_code{});
}

}  // namespace vexa::rt
