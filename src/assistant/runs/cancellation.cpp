/*
 * Maps a key to the cancellation token of the run registered under it, so that a stop given only
 * the key reaches a token held elsewhere. Registering returns a move-only handle whose destruction
 * takes out its own registration, matched by number. A stop that finds no entry leaves a mark in
 * `stopping` instead, and a registration made while that mark stands starts cancelled. Handles and
 * stops share the table with the registry, and its one mutex makes each lookup and the change that
 * follows a single step.
 */
#include "assistant/runs/cancellation.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace vexa::assistant::runs {

namespace detail {

struct RunEntry {
  CancellationToken token;
  std::uint64_t number;
  // Tokens of earlier registrations under the same key that are still alive: a second
  // registration must not leave the older run uncancellable.
  std::map<std::uint64_t, CancellationToken> older;
};

struct RunTable {
  mutable std::mutex mutex;
  std::map<std::string, RunEntry, std::less<>> runs;
  // Keys a Stop found no run under, with the number of such stops held now.
  std::map<std::string, std::size_t, std::less<>> stopping;
  bool closed = false;  // shutting down: every registration starts cancelled
  std::atomic<std::uint64_t> counter{1};
};

}  // namespace detail

namespace {

// With 1, 2 and 3 registered under one key, the entry holds number 3 and `older` holds 1 and 2.
// Releasing 3 makes 2 current again; releasing 1 instead just drops it from `older`.
void release_entry(detail::RunTable& t, const std::string& key, std::uint64_t number) {
  std::lock_guard lock(t.mutex);
  auto it = t.runs.find(key);
  if (it == t.runs.end()) return;
  detail::RunEntry& e = it->second;
  if (e.number == number) {
    if (e.older.empty()) {
      t.runs.erase(it);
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

void cancel_entry(detail::RunEntry& e) {
  e.token.cancel();
  for (auto& [n, t] : e.older) t.cancel();
}

}  // namespace

void RunCancellationRegistration::release() {
  // Number 0 means nothing to release: the counter starts at 1, and a moved-from handle is set to
  // 0, so no entry is released twice.
  if (number_ && table_) release_entry(*table_, key_, number_);
  number_ = 0;
}

RunCancellationRegistration& RunCancellationRegistration::operator=(RunCancellationRegistration&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    key_ = std::move(o.key_);
    token_ = o.token_;
    number_ = std::exchange(o.number_, 0);
  }
  return *this;
}

RunCancellationRegistration::~RunCancellationRegistration() { release(); }

RunCancellationRegistry::RunCancellationRegistry() : table_(std::make_shared<detail::RunTable>()) {}

RunCancellationRegistration RunCancellationRegistry::register_run_cancellation(std::string key) {
  CancellationToken token;
  std::uint64_t number = table_->counter.fetch_add(1);
  {
    std::lock_guard lock(table_->mutex);
    // Tested under the lock that also covers the insertion: a stop comes either before it and
    // leaves its mark, or after it and finds the entry.
    if (table_->closed || table_->stopping.contains(key)) token.cancel();
    auto [it, inserted] = table_->runs.try_emplace(key, detail::RunEntry{token, number, {}});
    if (!inserted) {
      detail::RunEntry& e = it->second;
      e.older.emplace(e.number, e.token);
      e.token = token;
      e.number = number;
    }
  }
  return RunCancellationRegistration(table_, std::move(key), token, number);
}

bool RunCancellationRegistry::cancel_registered_run(std::string_view key) {
  std::lock_guard lock(table_->mutex);
  auto it = table_->runs.find(key);
  if (it == table_->runs.end()) return false;
  cancel_entry(it->second);
  return true;
}

RunStop RunCancellationRegistry::stop_run(std::string key) {
  std::lock_guard lock(table_->mutex);
  auto it = table_->runs.find(key);
  if (it != table_->runs.end()) {
    cancel_entry(it->second);
    return RunStop(table_, std::move(key), true);
  }
  // A count, not a flag: with two stops held, dropping one takes it from 2 to 1 and the key stays
  // marked.
  ++table_->stopping[key];
  return RunStop(table_, std::move(key), false);
}

RunStop::~RunStop() {
  if (!held_ || !table_) return;
  std::lock_guard lock(table_->mutex);
  auto it = table_->stopping.find(key_);
  if (it != table_->stopping.end() && --it->second == 0) table_->stopping.erase(it);
}

void RunCancellationRegistry::cancel_all_registered_runs() {
  std::lock_guard lock(table_->mutex);
  table_->closed = true;
  for (auto& [k, e] : table_->runs) cancel_entry(e);
}

std::size_t RunCancellationRegistry::registered_run_count() const {
  std::lock_guard lock(table_->mutex);
  std::size_t n = 0;
  for (const auto& [k, e] : table_->runs) n += 1 + e.older.size();
  return n;
}

bool RunCancellationRegistry::is_registered(std::string_view key) const {
  std::lock_guard lock(table_->mutex);
  return table_->runs.contains(key);
}

}  // namespace vexa::assistant::runs
