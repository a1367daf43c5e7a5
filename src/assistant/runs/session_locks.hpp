#pragma once
// One lock per session, held while a command decides between starting a run and queueing,
// writes what it decided and announces it, and while a finished run's follow-up is chosen:
// two sends never both start a run, and a run's first events never overtake the events of
// the command that started it.
//
// Each session's lock also passes its workspace database's gate, which a deletion of the
// workspace closes while it decides: it sees every run started before it, and none starts
// in the workspace until it is done.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/async_mutex.hpp"

namespace vexa::assistant::runs {

namespace detail {
struct Gate;
}

// A run decision under way in a workspace: the deletion of the workspace waits for it.
class GatePass {
 public:
  GatePass() = default;
  explicit GatePass(std::shared_ptr<detail::Gate> gate) : gate_(std::move(gate)) {}
  GatePass(GatePass&& o) noexcept = default;
  GatePass& operator=(GatePass&& o) noexcept {
    if (this != &o) {
      leave();
      gate_ = std::move(o.gate_);
    }
    return *this;
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass() { leave(); }

 private:
  void leave();
  std::shared_ptr<detail::Gate> gate_;
};

// A workspace's gate held closed: no run decision passes it until this is dropped.
class ClosedGate {
 public:
  ClosedGate(std::shared_ptr<detail::Gate> gate, rt::AsyncMutex::Guard guard)
      : gate_(std::move(gate)), guard_(std::move(guard)) {}
  ClosedGate(ClosedGate&&) noexcept = default;
  ClosedGate& operator=(ClosedGate&&) = delete;
  ClosedGate(const ClosedGate&) = delete;
  ClosedGate& operator=(const ClosedGate&) = delete;

 private:
  std::shared_ptr<detail::Gate> gate_;  // outlives the guard (declared first)
  rt::AsyncMutex::Guard guard_;
};

class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(std::shared_ptr<rt::AsyncMutex> mutex, rt::AsyncMutex::Guard guard, GatePass pass)
      : mutex_(std::move(mutex)), guard_(std::move(guard)), pass_(std::move(pass)) {}
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&& o) noexcept {
    if (this != &o) {
      guard_ = std::move(o.guard_);  // releases ours while our mutex is still alive
      mutex_ = std::move(o.mutex_);
      pass_ = std::move(o.pass_);
    }
    return *this;
  }
  void release() {
    guard_.release();
    pass_ = GatePass();
  }

 private:
  std::shared_ptr<rt::AsyncMutex> mutex_;  // outlives the guard (declared first)
  rt::AsyncMutex::Guard guard_;
  GatePass pass_;
};

class SessionLocks {
 public:
  // Waits for the session's lock (first come, first served), then passes the gate named
  // `gate` (the session's database) while it is open.
  rt::Task<SessionLock> lock_session(std::string session_id, std::string gate);
  // Closes the gate named `gate` once the decisions passing it are over; they wait at it
  // until it is dropped.
  rt::Task<ClosedGate> close_gate(std::string gate);
  // How many callers hold or wait for the session's lock.
  std::size_t users(const std::string& session_id);

 private:
  std::shared_ptr<rt::AsyncMutex> session_mutex(const std::string& session_id);
  std::shared_ptr<detail::Gate> gate_of(const std::string& name);
  rt::Task<GatePass> pass_gate(std::string gate);

  std::mutex mutex_;
  // Entries whose lock nobody holds or awaits expire; they are swept as the map grows.
  std::map<std::string, std::weak_ptr<rt::AsyncMutex>, std::less<>> locks_;
  std::map<std::string, std::weak_ptr<detail::Gate>, std::less<>> gates_;
  std::size_t sweep_at_ = 64;
  std::size_t gate_sweep_at_ = 64;
};

}  // namespace vexa::assistant::runs
