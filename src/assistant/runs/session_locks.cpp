/*
 * Serializes work per session and lets a closer shut out every session that shares a gate name. A
 * locker takes its session's mutex, then holds the gate's door just long enough to count itself
 * in. A closer keeps the door, so the count can only fall, and waits for zero. The maps hold weak
 * pointers: the locks and passes handed out keep a mutex or gate alive.
 */
#include "assistant/runs/session_locks.hpp"

#include <algorithm>
#include <optional>

#include "util/oneshot.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::runs {

namespace detail {
struct Gate {
  rt::AsyncMutex door;  // held while the gate is closed; a pass goes through it
  std::mutex mutex;
  std::size_t passing = 0;
  std::optional<rt::OneShotSender<bool>> drained;  // a closing waits for the last pass
};
}  // namespace detail

void GatePass::leave() {
  auto gate = std::exchange(gate_, nullptr);
  if (!gate) return;
  std::lock_guard l(gate->mutex);
  // With two passes out, the first to leave makes the count 1 and signals nothing; the second
  // makes it 0 and wakes a waiting closer.
  if (--gate->passing == 0 && gate->drained) {
    (void)gate->drained->send(true);
    gate->drained.reset();
  }
}

std::shared_ptr<rt::AsyncMutex> SessionLocks::session_mutex(const std::string& session_id) {
  std::lock_guard l(mutex_);
  if (auto it = locks_.find(session_id); it != locks_.end())
    if (auto m = it->second.lock()) return m;
  if (locks_.size() >= sweep_at_) {
    std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    // If 40 entries survive, the next sweep comes at 80; if 10 do, at 64.
    sweep_at_ = std::max<std::size_t>(64, locks_.size() * 2);
  }
  auto m = std::make_shared<rt::AsyncMutex>();
  locks_[session_id] = m;
  return m;
}

std::shared_ptr<detail::Gate> SessionLocks::gate_of(const std::string& name) {
  std::lock_guard l(mutex_);
  if (auto it = gates_.find(name); it != gates_.end())
    if (auto g = it->second.lock()) return g;
  if (gates_.size() >= gate_sweep_at_) {
    std::erase_if(gates_, [](const auto& e) { return e.second.expired(); });
    gate_sweep_at_ = std::max<std::size_t>(64, gates_.size() * 2);
  }
  auto g = std::make_shared<detail::Gate>();
  gates_[name] = g;
  return g;
}

rt::Task<GatePass> SessionLocks::pass_gate(std::string gate) {
  auto g = gate_of(gate);
  {
    auto through = co_await g->door.lock();
    std::lock_guard l(g->mutex);
    ++g->passing;
  }
  co_return GatePass(std::move(g));
}

std::size_t SessionLocks::users(const std::string& session_id) {
  std::lock_guard l(mutex_);
  auto it = locks_.find(session_id);
  // Every caller keeps the mutex alive from its call until its lock is dropped.
  return it == locks_.end() ? 0 : static_cast<std::size_t>(it->second.use_count());
}

rt::Task<SessionLock> SessionLocks::lock_session(std::string session_id, std::string gate) {
  // The session comes before the gate, so a caller still queued for its session holds no pass and
  // delays no closing.
  auto mutex = session_mutex(session_id);
  auto guard = co_await mutex->lock();
  auto pass = co_await pass_gate(std::move(gate));
  co_return SessionLock(std::move(mutex), std::move(guard), std::move(pass));
}

rt::Task<ClosedGate> SessionLocks::close_gate(std::string gate) {
  auto g = gate_of(gate);
  auto closed = co_await g->door.lock();
  auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    std::optional<rt::OneShotReceiver<bool>> drained;
    {
      // Checking the count and installing the sender under one mutex, which leave() also takes,
      // keeps the last departure from slipping between them. The wait itself is outside this
      // block, since leave() needs the mutex to signal.
      std::lock_guard l(g->mutex);
      if (g->passing == 0) break;
      auto [sender, receiver] = rt::make_oneshot<bool>(ex);
      g->drained.emplace(std::move(sender));
      drained.emplace(std::move(receiver));
    }
    (void)co_await drained->receive();
  }
  co_return ClosedGate(std::move(g), std::move(closed));
}

}  // namespace vexa::assistant::runs
