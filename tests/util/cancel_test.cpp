#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "util/cancel.hpp"
#include "util/runtime.hpp"

namespace vexa {

TEST(CancellationToken, CallbacksRunOnceAndChildrenFollowParent) {
  CancellationToken t;
  int calls = 0;
  t.on_cancel([&] { ++calls; });
  auto child = t.child();
  EXPECT_FALSE(child.is_cancelled());
  t.cancel();
  t.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.is_cancelled());
  t.on_cancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(Runtime, RaceEndsWhenTokenIsCancelled) {
  CancellationToken token;
  std::promise<std::optional<int>> done;
  rt::Runtime runtime(2, 2);
  rt::asio::co_spawn(
      runtime.executor(),
      [&]() -> rt::Task<void> {
        // Outlasts the test's limit: only the cancel can end the race.
        auto slow = []() -> rt::Task<int> {
          co_await rt::sleep_for(std::chrono::hours(1));
          co_return 1;
        };
        done.set_value(co_await rt::race(slow(), token));
      },
      rt::asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  token.cancel();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_FALSE(f.get().has_value());
}

// Runs `rounds` copies of `body` on a four-thread runtime and cancels each one's token
// from this thread after a short spin that varies, so the cancel falls at every point of
// the body's steps. Fails when a body does not end by its cancel.
void each_cancelled_while_busy(int rounds, int spread_ns, std::function<rt::Task<bool>(CancellationToken)> body) {
  std::atomic<int> ended{0};
  std::promise<void> all;
  std::vector<CancellationToken> tokens(rounds);
  rt::Runtime runtime(4, 2);
  for (int i = 0; i < rounds; ++i) {
    rt::asio::co_spawn(
        runtime.executor(),
        [&, token = tokens[i]]() -> rt::Task<void> {
          if (co_await body(token) && ++ended == rounds) all.set_value();
        },
        rt::asio::detached);
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((i * 7919) % spread_ns);
    while (std::chrono::steady_clock::now() < until) {
    }
    tokens[i].cancel();
  }
  auto f = all.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << ended << " of " << rounds << " ended";
  runtime.shutdown();
}

// A cancel that lands while the wait is still being set up, on another thread, must end
// the wait all the same.
TEST(Runtime, ACancelRacingTheStartOfAWaitIsNotLost) {
  each_cancelled_while_busy(5000, 20000, [](CancellationToken token) -> rt::Task<bool> {
    co_await rt::wait_cancelled(token);
    co_return true;
  });
}

// A race whose operation keeps awaiting short timers must end once its token is
// cancelled, however the cancel falls against the operation's own steps.
TEST(Runtime, ARaceEndsWhenItsTokenIsCancelledMidOperation) {
  each_cancelled_while_busy(2000, 50000, [](CancellationToken token) -> rt::Task<bool> {
    auto busy = []() -> rt::Task<int> {
      for (;;) {
        rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor, std::chrono::microseconds(20));
        co_await timer.async_wait(rt::asio::use_awaitable);
      }
    };
    auto r = co_await rt::race(busy(), std::move(token));
    co_return !r.has_value();
  });
}

TEST(AsyncMutex, HandsOverInArrivalOrder) {
  rt::AsyncMutex m;
  std::vector<int> order;
  std::promise<void> all;
  int remaining = 3;
  // One I/O thread runs the spawned tasks in the order they were spawned, so the arrival
  // order is fixed without timing: each queues behind the held guard before the next starts,
  // and the release is queued after all three.
  rt::Runtime runtime(1, 1);  // last, so its threads end before the locals go
  auto guard = m.try_lock();
  ASSERT_TRUE(guard);
  for (int i = 0; i < 3; ++i) {
    rt::asio::co_spawn(
        runtime.executor(),
        [&, i]() -> rt::Task<void> {
          auto g = co_await m.lock();
          order.push_back(i);
          if (--remaining == 0) all.set_value();
        },
        rt::asio::detached);
  }
  rt::asio::post(runtime.executor(), [&] { guard->release(); });
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace vexa
