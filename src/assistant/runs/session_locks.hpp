#pragma once
// One lock per session, held while a command decides between starting a run and queueing,
// writes what it decided and announces it, and while a finished run's follow-up is chosen:
// two sends never both start a run, and a run's first events never overtake the events of
// the command that started it.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/async_mutex.hpp"

namespace vexa::assistant::runs {

class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(std::shared_ptr<rt::AsyncMutex> mutex, rt::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&& o) noexcept {
    if (this != &o) {
      guard_ = std::move(o.guard_);  // releases ours while our mutex is still alive
      mutex_ = std::move(o.mutex_);
    }
    return *this;
  }
  void release() { guard_.release(); }

 private:
  std::shared_ptr<rt::AsyncMutex> mutex_;  // outlives the guard (declared first)
  rt::AsyncMutex::Guard guard_;
};

class SessionLocks {
 public:
  // Waits for the session's lock (first come, first served).
  rt::Task<SessionLock> lock_session(std::string session_id);

 private:
  std::shared_ptr<rt::AsyncMutex> session_mutex(const std::string& session_id);

  std::mutex mutex_;
  // Entries whose lock nobody holds or awaits expire; they are swept as the map grows.
  std::map<std::string, std::weak_ptr<rt::AsyncMutex>, std::less<>> locks_;
  std::size_t sweep_at_ = 64;
};

}  // namespace vexa::assistant::runs
