#include <gtest/gtest.h>

#include <functional>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

#include "util/cancel.hpp"
#include "util/runtime.hpp"

namespace vexa {
namespace cancel_test {
namespace {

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

// Each sequence is repeated many times with the cancel falling at every point of it. A
// cancel that came while a spawned step was ending used to be thrown outside any handler
// (the process ended) or sent to a signal already gone (a crash).
struct CancelSequence {
  const char* name;
  int rounds;
  int spread_ns;
  std::function<rt::Task<bool>(CancellationToken)> body;
};

TEST(Runtime, CancellationAtAnyPointEndsTheOperationNotTheProcess) {
  using namespace std::chrono_literals;
  auto spin = [](int us) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  std::atomic<int> seed{0};
  const std::vector<CancelSequence> sequences = {
      {"blocking job in a race", 3000, 60000,
       [&](CancellationToken token) -> rt::Task<bool> {
         int us = seed++ % 40;
         auto r = co_await rt::race(rt::blocking([&spin, us] {
                                      spin(us);
                                      return us;
                                    }),
                                    token);
         co_return !r || *r == us;
       }},
      {"blocking jobs between waits", 2000, 60000,
       [&](CancellationToken token) -> rt::Task<bool> {
         auto op = []() -> rt::Task<int> {
           int a = co_await rt::blocking([] { return 1; });
           co_await rt::sleep_for(std::chrono::microseconds(2));
           int b = co_await rt::blocking([] { return 2; });
           co_return a + b;
         };
         auto r = co_await rt::race(op(), token);
         co_return !r || *r == 3;
       }},
      {"short wait ending with its cancel", 3000, 60000,
       [&](CancellationToken token) -> rt::Task<bool> {
         int us = seed++ % 30;
         auto r = co_await rt::race(
             [](int us) -> rt::Task<int> {
               co_await rt::sleep_for(std::chrono::microseconds(1 + us));
               co_return 1;
             }(us),
             token);
         co_return !r || *r == 1;
       }},
      {"nested races on strands", 2000, 60000,
       [&](CancellationToken token) -> rt::Task<bool> {
         auto inner = [](CancellationToken t) -> rt::Task<int> {
           auto r = co_await rt::race(rt::blocking([] { return 2; }), t);
           co_await rt::sleep_for(std::chrono::microseconds(5));
           co_return r.value_or(0);
         };
         auto r = co_await rt::on_strand(rt::race(inner(token.child()), token));
         co_return !r || *r <= 2;
       }},
      {"throw at the moment of the cancel", 2000, 40000,
       [&](CancellationToken token) -> rt::Task<bool> {
         try {
           (void)co_await rt::race(
               [](int us) -> rt::Task<int> {
                 co_await rt::sleep_for(std::chrono::microseconds(us));
                 throw std::runtime_error("broken");
               }(seed++ % 20),
               token);
         } catch (const std::runtime_error&) {
         }
         co_return true;
       }},
  };
  for (const auto& s : sequences) {
    SCOPED_TRACE(s.name);
    each_cancelled_while_busy(s.rounds, s.spread_ns, s.body);
    std::printf("[ repeats  ] %s: %d cancelled rounds ended cleanly\n", s.name, s.rounds);
  }
}

// The races end at the first side to end, with a value or an exception, and cancel the other.
TEST(Runtime, RacesEndAtTheFirstSideToEndEvenByAnException) {
  using namespace std::chrono_literals;
  rt::Runtime runtime(2, 2);
  auto run = [&](std::function<rt::Task<std::string>()> body) {
    std::promise<std::string> done;
    rt::asio::co_spawn(
        runtime.executor(), [&]() -> rt::Task<void> { done.set_value(co_await body()); }, rt::asio::detached);
    auto f = done.get_future();
    if (f.wait_for(60s) != std::future_status::ready) return std::string("hung");
    return f.get();
  };
  auto thrower = []() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    throw std::runtime_error("peer closed");
  };
  auto forever = []() -> rt::Task<void> { co_await rt::sleep_for(24h); };
  struct Case {
    const char* name;
    std::function<rt::Task<std::string>()> body;
    std::string expected;
  };
  auto caught = [](auto task) -> rt::Task<std::string> {
    try {
      co_await std::move(task);
      co_return "no exception";
    } catch (const std::exception& e) {
      co_return std::string("threw: ") + e.what();
    }
  };
  CancellationToken never;
  std::vector<Case> cases = {
      {"with_timeout", [&] { return caught(rt::with_timeout(thrower(), 24h)); }, "threw: peer closed"},
      {"race", [&] { return caught(rt::race(thrower(), never)); }, "threw: peer closed"},
      {"race_void",
       [&] {
         return caught(rt::race_void(
             []() -> rt::Task<void> {
               co_await rt::sleep_for(1ms);
               throw std::runtime_error("gone");
             }(),
             never));
       },
       "threw: gone"},
      {"first_of, the loser cancelled", [&] { return caught(rt::first_of(thrower(), forever())); },
       "threw: peer closed"},
      {"all_of, the others cancelled", [&] { return caught(rt::all_of(forever(), thrower())); }, "threw: peer closed"},
      {"first_of, a value",
       [&]() -> rt::Task<std::string> {
         auto r = co_await rt::first_of(forever(), []() -> rt::Task<std::string> { co_return "value"; }());
         co_return r.index() == 1 ? std::get<1>(r) : "wrong side";
       },
       "value"},
      {"with_timeout, the limit",
       [&]() -> rt::Task<std::string> {
         auto r = co_await rt::with_timeout(
             []() -> rt::Task<int> {
               co_await rt::sleep_for(24h);
               co_return 1;
             }(),
             1ms);
         co_return r ? "value" : "timed out";
       },
       "timed out"},
      {"blocking rethrows",
       [&] { return caught(rt::blocking([]() -> int { throw std::runtime_error("job failed"); })); },
       "threw: job failed"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.body), c.expected) << c.name;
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

}  // namespace
}  // namespace cancel_test
}  // namespace vexa
