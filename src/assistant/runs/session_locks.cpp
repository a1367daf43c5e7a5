#include "assistant/runs/session_locks.hpp"

#include <algorithm>

namespace vexa::assistant::runs {

std::shared_ptr<rt::AsyncMutex> SessionLocks::session_mutex(const std::string& session_id) {
  std::lock_guard l(mutex_);
  if (auto it = locks_.find(session_id); it != locks_.end())
    if (auto m = it->second.lock()) return m;
  if (locks_.size() >= sweep_at_) {
    std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    sweep_at_ = std::max<std::size_t>(64, locks_.size() * 2);
  }
  auto m = std::make_shared<rt::AsyncMutex>();
  locks_[session_id] = m;
  return m;
}

rt::Task<SessionLock> SessionLocks::lock_session(std::string session_id) {
  auto mutex = session_mutex(session_id);
  auto guard = co_await mutex->lock();
  co_return SessionLock(std::move(mutex), std::move(guard));
}

}  // namespace vexa::assistant::runs
