#pragma once
// The async runtime: an io_context run by a few threads, a pool for blocking work,
// and the small pieces every async module needs (races against cancellation,
// an async mutex, sleeping). Include only from modules that really await.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async_mutex.hpp"
#include "util/cancel.hpp"
#include "util/task.hpp"

namespace vexa::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// The process runtime. Start-up owns one; tests make their own.
class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops accepting work, ends the I/O threads and joins both pools.
  void shutdown();

  // The runtime made last (start-up's), for code that only needs the blocking pool.
  static Runtime* current();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;  // no threads of its own: `blocking_threads_` attach to it
  std::vector<std::thread> threads_;
  std::vector<std::thread> blocking_threads_;
  std::thread launcher_;  // starts the threads above, so that the constructor returns at once
  bool stopped_ = false;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor.
template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto* rt = Runtime::current();
  auto ex = rt->blocking_pool().get_executor();
  // Named, not written inside the co_await: g++ 12 destroys a lambda with non-trivial
  // captures at the wrong address when the lambda expression is part of a co_await operand.
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(ex, std::move(job), asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Completes when the token is cancelled (at once when it already is).
Task<void> wait_cancelled(CancellationToken token);

// Awaits `task` on a strand of its own. The awaitable operators cancel the losing side
// from the winner's thread: on a multi-threaded executor that signal can meet the loser
// mid-step and be lost, so both sides of a race run on one strand.
template <class T>
Task<T> on_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Runs `op` until it ends or the token is cancelled; none when cancelled first.
// The losing operation is cancelled (its RAII guards run).
template <class T>
Task<std::optional<T>> race(Task<T> op, CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return std::nullopt;
  auto r = co_await on_strand(std::move(op) || wait_cancelled(token));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// Same for operations without a value: true when `op` finished first.
Task<bool> race_void(Task<void> op, CancellationToken token);

// Runs `op` with a time limit; none when the limit passed first.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await on_strand(std::move(op) || sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// Spawns a task that nobody awaits; an escaping exception is logged, not rethrown.
void spawn_detached(Executor ex, Task<void> task, const char* what);

}  // namespace vexa::rt
