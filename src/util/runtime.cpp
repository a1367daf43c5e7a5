#include "util/runtime.hpp"

#include <sched.h>

#include <atomic>

#include <boost/asio/strand.hpp>

#include "util/runtime_hooks.hpp"
#include "util/log.hpp"

namespace vexa::rt {
namespace {
std::atomic<Runtime*> g_current{nullptr};

using StopHook = std::function<void(const asio::execution_context&)>;

// Registered once per layer at its start; read at each stop.
std::vector<StopHook>& stop_hooks() {
  static std::vector<StopHook> hooks;
  return hooks;
}
std::mutex& stop_hooks_mutex() {
  static std::mutex m;
  return m;
}

// The processors this process may run on: a process pinned to two runs on two, however
// many the machine has, and more threads than that only take turns on them.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  return std::thread::hardware_concurrency();
}

unsigned default_threads(unsigned n, unsigned floor) {
  if (n) return n;
  unsigned hw = usable_processors();
  return std::max(floor, hw ? hw : floor);
}
}  // namespace

namespace detail {

GroupState::GroupState(Executor s, bool first_ends, std::size_t n)
    : strand(std::move(s)),
      first_ends(first_ends),
      size(n),
      signals(n),
      started(n),
      finished(n),
      pending(n),
      errors(n),
      remaining(n) {}

void GroupState::cancel(std::size_t i, asio::cancellation_type type) {
  if (finished[i]) return;
  if (!started[i]) {
    pending[i] = true;
    return;
  }
  signals[i].emit(type);
}

void GroupState::cancel_all(asio::cancellation_type type) {
  for (std::size_t i = 0; i < size; ++i) cancel(i, type);
}

bool GroupState::ended(std::size_t i) {
  if (!decided && (first_ends || errors[i])) {
    decided = i;
    for (std::size_t j = 0; j < size; ++j)
      if (j != i) cancel(j, asio::cancellation_type::terminal);
  }
  return --remaining == 0;
}

namespace {

Task<void> group_branch(std::shared_ptr<GroupState> g, std::size_t i, Task<void> task) {
  g->started[i] = true;
  if (g->pending[i]) {
    g->errors[i] = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  } else {
    try {
      co_await std::move(task);
    } catch (...) {
      g->errors[i] = std::current_exception();
    }
  }
  g->finished[i] = true;
  // A cancel that came while the branch ran stays recorded on its thread; the spawn's
  // own last steps must not throw it (nothing would catch it there).
  co_await asio::this_coro::throw_if_cancelled(false);
}

template <class Finish>
void launch(const std::shared_ptr<GroupState>& g, const Finish& finish, std::vector<Task<void>> tasks) {
  for (std::size_t i = 0; i < tasks.size(); ++i)
    asio::co_spawn(g->strand, group_branch(g, i, std::move(tasks[i])),
                   asio::bind_cancellation_slot(g->signals[i].slot(), [g, finish, i](std::exception_ptr e) mutable {
                     if (e && !g->errors[i]) g->errors[i] = e;
                     if (g->ended(i)) finish();
                   }));
}

struct LaunchGroup {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<GroupState> g, std::vector<Task<void>> tasks) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([weak = std::weak_ptr<GroupState>(g)](asio::cancellation_type type) {
        if (auto g = weak.lock()) asio::post(g->strand, [g, type] { g->cancel_all(type); });
      });
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // Owned by the branches alone: if they are dropped unfinished (at shutdown), so is the waiter.
    auto resume = std::make_shared<std::optional<Handler>>(std::move(handler));
    // Posted, so that the waiter never resumes inside the last branch's own ending.
    auto finish = [resume, ex] { asio::post(ex, [h = std::move(**resume)]() mutable { std::move(h)(); }); };
    asio::dispatch(g->strand, [g, finish, ts = std::move(tasks)]() mutable { launch(g, finish, std::move(ts)); });
  }
};

}  // namespace

Task<void> run_group(std::shared_ptr<GroupState> g, std::vector<Task<void>> tasks) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(LaunchGroup{}, asio::use_awaitable,
                                                                        std::move(g), std::move(tasks));
}

}  // namespace detail

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads) : work_(asio::make_work_guard(io_)), blocking_(0) {
  unsigned n = default_threads(io_threads, 2);
  unsigned b = default_threads(blocking_threads, 4);
  // Each new thread costs its starter a while; start-up goes on meanwhile, and work queued
  // before a thread runs waits for the first one.
  launcher_ = std::thread([this, n, b] {
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    blocking_threads_.reserve(b);
    for (unsigned i = 0; i < b; ++i) blocking_threads_.emplace_back([this] { blocking_.attach(); });
  });
  g_current.store(this);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // Nothing may complete onto these executors once they are gone.
  auto run_hooks = [this] {
    std::vector<StopHook> hooks;
    {
      std::lock_guard l(stop_hooks_mutex());
      hooks = stop_hooks();
    }
    for (const auto& hook : hooks) {
      hook(io_);
      hook(blocking_);
    }
  };
  run_hooks();
  work_.reset();
  io_.stop();
  if (launcher_.joinable()) launcher_.join();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  for (auto& t : blocking_threads_)
    if (t.joinable()) t.join();
  blocking_.join();
  // Work started between the first round and the threads' end (a request sent while the
  // app winds down) is ended now, while its executors still exist.
  run_hooks();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() { return g_current.load(); }

void add_stop_hook(StopHook hook) {
  std::lock_guard l(stop_hooks_mutex());
  stop_hooks().push_back(std::move(hook));
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {
// Runs on `strand`: the wait starts and a cancel lands there, so a cancel that comes before
// the wait has begun is not lost: it moves the expiry into the past and the wait ends at
// once. The callback may run after we stopped waiting (cancel() calls callbacks outside
// its lock); it only posts while the waiter is still there, so the strand is alive.
Task<void> wait_cancelled_on(CancellationToken token, asio::strand<Executor> strand) {
  struct Shared {
    explicit Shared(asio::strand<Executor> s) : strand(s), timer(s, asio::steady_timer::time_point::max()) {}
    std::mutex mutex;
    bool waiting = true;
    asio::strand<Executor> strand;
    asio::steady_timer timer;
  };
  auto shared = std::make_shared<Shared>(strand);
  auto id = token.on_cancel([shared] {
    std::lock_guard l(shared->mutex);
    if (shared->waiting)
      asio::post(shared->strand, [shared] { shared->timer.expires_at(asio::steady_timer::time_point::min()); });
  });
  co_await shared->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard l(shared->mutex);
    shared->waiting = false;
  }
  token.unsubscribe(id);
}
}  // namespace

Task<void> wait_cancelled(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await run_on(strand, wait_cancelled_on(std::move(token), strand));
}

Task<bool> race_void(Task<void> op, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto r = co_await first_of(std::move(op), wait_cancelled(token));
  co_return r.index() == 0;
}

void spawn_detached(Executor ex, Task<void> task, const char* what) {
  asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn("vexa_lib", "Background task {} failed: {}", what, ex.what());
    } catch (...) {
      log::warn("vexa_lib", "Background task {} failed", what);
    }
  });
}

}  // namespace vexa::rt
