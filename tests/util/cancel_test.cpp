#include <gtest/gtest.h>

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
        auto slow = []() -> rt::Task<int> {
          co_await rt::sleep_for(std::chrono::seconds(30));
          co_return 1;
        };
        done.set_value(co_await rt::race(slow(), token));
      },
      rt::asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  token.cancel();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(f.get().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A cancel that lands while the wait is still being set up, on another thread, must end
// the wait all the same.
TEST(Runtime, ACancelRacingTheStartOfAWaitIsNotLost) {
  constexpr int kRounds = 5000;
  std::atomic<int> ended{0};
  std::promise<void> all;
  std::vector<CancellationToken> tokens(kRounds);
  rt::Runtime runtime(4, 2);
  for (int i = 0; i < kRounds; ++i) {
    rt::asio::co_spawn(
        runtime.executor(),
        [&, token = tokens[i]]() -> rt::Task<void> {
          co_await rt::wait_cancelled(token);
          if (++ended == kRounds) all.set_value();
        },
        rt::asio::detached);
    // Spin a little so the cancel falls at varying points of the wait's start.
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((i * 7919) % 20000);
    while (std::chrono::steady_clock::now() < until) {
    }
    tokens[i].cancel();
  }
  auto f = all.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << ended << " of " << kRounds << " ended";
  if (ended < kRounds)
    for (auto& t : tokens) t.cancel();
  runtime.shutdown();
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
