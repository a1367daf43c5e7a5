#pragma once
// A FIFO mutex that may be held across awaits. Its waiters live in the .cpp, so a header
// that only holds one (a table guarded by it) needs no Asio beyond the task type.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/task.hpp"

namespace vexa::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  // One buffered slot per waiter (async_mutex.cpp).
  struct Waiter;
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  friend class Guard;
};

}  // namespace vexa::rt
