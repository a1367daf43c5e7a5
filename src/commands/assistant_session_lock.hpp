#pragma once
// One lock per session, held while a command decides between starting a run and queueing,
// writes what it decided and announces it, and while a finished run's follow-up is chosen:
// two sends never both start a run, and a run's first events never overtake the events of
// the command that started it.
#include <memory>
#include <string>

#include "util/runtime.hpp"

namespace vexa::commands {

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

// Waits for the session's lock (first come, first served).
rt::Task<SessionLock> lock_session(std::string session_id);

}  // namespace vexa::commands
