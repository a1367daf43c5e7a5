#pragma once
// The async runtime: an io_context run by a few threads, a pool for blocking work,
// and the small pieces every async module needs (races against cancellation,
// an async mutex, sleeping). Include only from modules that really await.
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// The process runtime. Start-up owns one; tests make their own. Either count left at 0 is
// one thread for each processor the process may run on (at least 2 I/O and 4 blocking).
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

namespace detail {

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Branches that run on one strand. Everything below is touched on that strand only:
// a branch is signalled only between its start and its end, so a cancel can neither
// reach a branch before its first step (Asio would throw it out of the spawn's entry
// point) nor after its end (when the signal's handler is gone). The launching and the
// bookkeeping are the same for every group (runtime.cpp); only the values are typed.
struct GroupState {
  GroupState(Executor s, bool first_ends, std::size_t n);

  Executor strand;  // a strand, or an executor of one thread
  bool first_ends;  // ends at the first branch to end; otherwise at the first error, or when all succeed
  std::size_t size;
  std::vector<asio::cancellation_signal> signals;
  std::vector<char> started, finished, pending;
  std::vector<std::exception_ptr> errors;
  std::size_t remaining;
  std::optional<std::size_t> decided;  // the winner, or the branch whose error ends the group

  void cancel(std::size_t i, asio::cancellation_type type);
  void cancel_all(asio::cancellation_type type);
  // True when the group is over and its waiter is to be resumed.
  bool ended(std::size_t i);
};

template <class... Ts>
struct Group : GroupState {
  Group(Executor s, bool first_ends) : GroupState(std::move(s), first_ends, sizeof...(Ts)) {}
  std::tuple<std::optional<Ts>...> values;
};

// Awaits `task` and keeps its value (none for a task without one) in `slot`.
template <class T>
Task<void> fill(Task<T> task, std::optional<Slot<T>>* slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    slot->emplace();
  } else {
    slot->emplace(co_await std::move(task));
  }
}

template <class G, std::size_t... Is, class... Ts>
std::vector<Task<void>> branches(G& g, std::index_sequence<Is...>, Task<Ts>... tasks) {
  std::vector<Task<void>> out;
  out.reserve(sizeof...(Ts));
  (out.push_back(fill(std::move(tasks), &std::get<Is>(g.values))), ...);
  return out;
}

// Starts the branches on the group's strand and completes when the group is over.
Task<void> run_group(std::shared_ptr<GroupState> g, std::vector<Task<void>> tasks);

template <class Variant, class G, std::size_t... Is>
Variant winner_of(G& g, std::size_t w, std::index_sequence<Is...>) {
  std::optional<Variant> out;
  ((w == Is ? (void)out.emplace(std::in_place_index<Is>, std::move(*std::get<Is>(g.values))) : (void)0), ...);
  return std::move(*out);
}

template <class... Ts>
Task<std::variant<Slot<Ts>...>> first_of_on(Executor strand, Task<Ts>... tasks) {
  auto g = std::make_shared<Group<Slot<Ts>...>>(std::move(strand), true);
  co_await run_group(g, branches(*g, std::index_sequence_for<Ts...>{}, std::move(tasks)...));
  auto w = *g->decided;
  if (g->errors[w]) std::rethrow_exception(g->errors[w]);
  co_return winner_of<std::variant<Slot<Ts>...>>(*g, w, std::index_sequence_for<Ts...>{});
}

template <class F>
struct BlockingJob {
  template <class Handler>
  void operator()(Handler handler, asio::thread_pool::executor_type pool, F f) const {
    using R = std::invoke_result_t<F>;
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(pool, [handler = std::move(handler), ex, f = std::move(f)]() mutable {
      std::exception_ptr e;
      std::optional<Slot<R>> value;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          value.emplace();
        } else {
          value.emplace(f());
        }
      } catch (...) {
        e = std::current_exception();
      }
      asio::dispatch(ex, [handler = std::move(handler), e, value = std::move(value)]() mutable {
        std::move(handler)(e, std::move(value));
      });
    });
  }
};

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor. The job
// cannot be stopped midway, so a cancel of the caller takes effect when it returns.
template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto* rt = Runtime::current();
  auto pool = rt->blocking_pool().get_executor();
  [[maybe_unused]] auto done = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                             void(std::exception_ptr, std::optional<detail::Slot<R>>)>(
      detail::BlockingJob<F>{}, asio::use_awaitable, pool, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*done);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Completes when the token is cancelled (at once when it already is).
Task<void> wait_cancelled(CancellationToken token);

// Awaits `task` on `strand` (a strand, or an executor of one thread); a cancel of the
// caller reaches it there.
template <class T>
Task<T> run_on(Executor strand, Task<T> task) {
  [[maybe_unused]] auto r = co_await detail::first_of_on(std::move(strand), std::move(task));
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
}

// Awaits `task` on a strand of its own.
template <class T>
Task<T> on_strand(Task<T> task) {
  co_return co_await run_on(asio::make_strand(co_await asio::this_coro::executor), std::move(task));
}

// Runs the tasks side by side on one strand until the first of them ends, with a value or
// an exception; the others are cancelled and awaited. The winner's exception is rethrown;
// its value is the alternative of its index (none for a task without a value).
template <class... Ts>
Task<std::variant<detail::Slot<Ts>...>> first_of(Task<Ts>... tasks) {
  co_return co_await detail::first_of_on(asio::make_strand(co_await asio::this_coro::executor), std::move(tasks)...);
}

// The same on `strand` (a strand, or an executor of one thread). Awaited from that strand,
// the tasks start before anything else runs there.
template <class... Ts>
Task<std::variant<detail::Slot<Ts>...>> first_of_on(Executor strand, Task<Ts>... tasks) {
  co_return co_await detail::first_of_on(std::move(strand), std::move(tasks)...);
}

// Runs the tasks side by side on one strand until all have their values, or one throws:
// then the others are cancelled and awaited, and that exception is rethrown.
template <class... Ts>
Task<std::tuple<detail::Slot<Ts>...>> all_of(Task<Ts>... tasks) {
  auto g = std::make_shared<detail::Group<detail::Slot<Ts>...>>(asio::make_strand(co_await asio::this_coro::executor),
                                                                false);
  co_await detail::run_group(g, detail::branches(*g, std::index_sequence_for<Ts...>{}, std::move(tasks)...));
  if (g->decided) std::rethrow_exception(g->errors[*g->decided]);
  co_return std::apply([](auto&... v) { return std::tuple<detail::Slot<Ts>...>(std::move(*v)...); }, g->values);
}

// Runs `op` until it ends or the token is cancelled; none when cancelled first.
// The losing operation is cancelled (its RAII guards run); an exception of `op` is rethrown.
template <class T>
Task<std::optional<T>> race(Task<T> op, CancellationToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto r = co_await first_of(std::move(op), wait_cancelled(token));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// Same for operations without a value: true when `op` finished first.
Task<bool> race_void(Task<void> op, CancellationToken token);

// Runs `op` with a time limit; none when the limit passed first. An exception of `op`
// is rethrown as soon as it comes.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  auto r = co_await first_of(std::move(op), sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// Spawns a task that nobody awaits; an escaping exception is logged, not rethrown.
void spawn_detached(Executor ex, Task<void> task, const char* what);

}  // namespace vexa::rt
