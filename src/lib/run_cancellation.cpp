/*
 * Keeps a mutex-guarded table from run key to cancellation token. Registering returns a move-only
 * object whose destruction removes its own entry, identified by a unique number, so runs sharing a
 * key can end in any order. Cancelling a key reaches each token still registered under it but
 * leaves the entries in place until their registrations go.
 */
#include "lib/run_cancellation.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace vexa {
namespace {

struct Entry {
  CancellationToken token;
  std::uint64_t number;
  // Tokens of earlier registrations under the same key that are still alive: a second
  // registration must not leave the older run uncancellable.
  std::map<std::uint64_t, CancellationToken> older;
};

std::mutex g_mutex;
std::map<std::string, Entry, std::less<>> g_runs;
// Starts at 1 because 0 marks a registration that holds nothing.
std::atomic<std::uint64_t> g_counter{1};

// Locks g_mutex itself, so the caller must not hold it. With runs 3, 5 and 8 under one key,
// releasing 8 makes 5 current and leaves 3 in `older`; releasing 3 first would just drop it from
// there.
void release(const std::string& key, std::uint64_t number) {
  std::lock_guard lock(g_mutex);
  auto it = g_runs.find(key);
  if (it == g_runs.end()) return;
  Entry& e = it->second;
  if (e.number == number) {
    if (e.older.empty()) {
      g_runs.erase(it);
      return;
    }
    // The newest older registration takes the key back.
    auto last = std::prev(e.older.end());
    e.token = last->second;
    e.number = last->first;
    e.older.erase(last);
    return;
  }
  e.older.erase(number);
}

}  // namespace

RunCancellationRegistration& RunCancellationRegistration::operator=(RunCancellationRegistration&& o) noexcept {
  if (this != &o) {
    // The registration held so far must be released before its key and number are overwritten, or
    // its entry would stay in the table.
    if (number_) release(key_, number_);
    key_ = std::move(o.key_);
    token_ = o.token_;
    number_ = std::exchange(o.number_, 0);
  }
  return *this;
}

RunCancellationRegistration::~RunCancellationRegistration() {
  if (number_) release(key_, number_);
}

RunCancellationRegistration register_run_cancellation(std::string key) {
  CancellationToken token;
  std::uint64_t number = g_counter.fetch_add(1);
  {
    std::lock_guard lock(g_mutex);
    // The key is copied here because the returned registration still needs it.
    auto [it, inserted] = g_runs.try_emplace(key, Entry{token, number, {}});
    if (!inserted) {
      Entry& e = it->second;
      e.older.emplace(e.number, e.token);
      e.token = token;
      e.number = number;
    }
  }
  return RunCancellationRegistration(std::move(key), token, number);
}

bool cancel_registered_run(std::string_view key) {
  std::lock_guard lock(g_mutex);
  auto it = g_runs.find(key);
  if (it == g_runs.end()) return false;
  it->second.token.cancel();
  for (auto& [n, t] : it->second.older) t.cancel();
  return true;
}

void cancel_all_registered_runs() {
  std::lock_guard lock(g_mutex);
  for (auto& [k, e] : g_runs) {
    e.token.cancel();
    for (auto& [n, t] : e.older) t.cancel();
  }
}

std::size_t registered_run_count() {
  std::lock_guard lock(g_mutex);
  std::size_t n = 0;
  for (const auto& [k, e] : g_runs) n += 1 + e.older.size();
  return n;
}

}  // namespace vexa
