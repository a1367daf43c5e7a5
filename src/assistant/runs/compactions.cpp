/*
 * Keeps one entry per session while its compaction is under way, with one mutex over the map and
 * the numbering. `begin` adds the entry and returns a hold, whose destructor calls `end`. The hold
 * keeps a plain pointer back, so the `Compactions` object must outlive it.
 */
#include "assistant/runs/compactions.hpp"

#include "util/time.hpp"

namespace vexa::assistant::runs {

CompactionHold::~CompactionHold() {
  if (owner_) owner_->end(session_id_, number_);
}

CompactionHold Compactions::begin(std::string session_id, std::string gate, CancellationToken stop) {
  std::int64_t at = now_ms();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = next_++;
    entries_.insert_or_assign(session_id, Entry{std::move(gate), stop, at, number});
  }
  return CompactionHold(this, std::move(session_id), std::move(stop), at, number);
}

bool Compactions::stop(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return false;
  it->second.stop.cancel();
  return true;
}

std::optional<std::int64_t> Compactions::started_at(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.started_at;
}

bool Compactions::any_in(std::string_view gate) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, e] : entries_)
    if (e.gate == gate) return true;
  return false;
}

void Compactions::end(const std::string& session_id, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  // The number guards a replaced entry: if a second `begin` stored number 2 for the session,
  // dropping hold 1 leaves that entry in place.
  if (auto it = entries_.find(session_id); it != entries_.end() && it->second.number == number) entries_.erase(it);
}

}  // namespace vexa::assistant::runs
