/*
 * Hands out one async mutex per session id from a map of weak references, so a mutex lives only
 * while a holder or waiter keeps it.
 */
#include "commands/assistant_session_lock.hpp"

#include <map>
#include <mutex>

namespace vexa::commands {
namespace {

std::mutex g_mutex;
// Entries whose lock nobody holds or awaits expire; they are swept as the map grows.
std::map<std::string, std::weak_ptr<rt::AsyncMutex>, std::less<>> g_locks;
std::size_t g_sweep_at = 64;

std::shared_ptr<rt::AsyncMutex> session_mutex(const std::string& session_id) {
  std::lock_guard l(g_mutex);
  if (auto it = g_locks.find(session_id); it != g_locks.end())
    if (auto m = it->second.lock()) return m;
  if (g_locks.size() >= g_sweep_at) {
    std::erase_if(g_locks, [](const auto& e) { return e.second.expired(); });
    // Doubling keeps sweeps rare: 100 entries left put the next at 200, 10 left put it at the
    // floor of 64.
    g_sweep_at = std::max<std::size_t>(64, g_locks.size() * 2);
  }
  auto m = std::make_shared<rt::AsyncMutex>();
  g_locks[session_id] = m;
  return m;
}

}  // namespace

rt::Task<SessionLock> lock_session(std::string session_id) {
  auto mutex = session_mutex(session_id);
  auto guard = co_await mutex->lock();
  // The mutex travels with its guard, so the map entry cannot expire while the lock is held.
  co_return SessionLock(std::move(mutex), std::move(guard));
}

}  // namespace vexa::commands
