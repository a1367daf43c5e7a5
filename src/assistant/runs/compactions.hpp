#pragma once
// The compactions the user asked for (`/compact`) while they are under way, by session: no
// run record holds one, so this is where its Stop finds it, where a send learns that its
// session cannot start a run now, and where a deletion of its workspace learns of it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/cancel.hpp"

namespace vexa::assistant::runs {

class Compactions;

// One compaction under way; dropping it ends its entry.
class CompactionHold {
 public:
  CompactionHold(CompactionHold&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)),
        session_id_(std::move(o.session_id_)),
        stop_(o.stop_),
        started_at_(o.started_at_),
        number_(o.number_) {}
  CompactionHold& operator=(CompactionHold&&) = delete;
  CompactionHold(const CompactionHold&) = delete;
  CompactionHold& operator=(const CompactionHold&) = delete;
  ~CompactionHold();

  // Cancelled by the compaction's Stop (and by whatever `stop` was made from).
  const CancellationToken& stop() const { return stop_; }
  std::int64_t started_at() const { return started_at_; }

 private:
  friend class Compactions;
  CompactionHold(Compactions* owner, std::string session_id, CancellationToken stop, std::int64_t started_at,
                 std::uint64_t number)
      : owner_(owner),
        session_id_(std::move(session_id)),
        stop_(std::move(stop)),
        started_at_(started_at),
        number_(number) {}
  Compactions* owner_;
  std::string session_id_;
  CancellationToken stop_;
  std::int64_t started_at_;
  std::uint64_t number_;
};

class Compactions {
 public:
  // The session's compaction begins now, stopped by `stop`; its database file is `gate`.
  // The caller has made sure none is under way (under the session's lock).
  CompactionHold begin(std::string session_id, std::string gate, CancellationToken stop);
  // Stops the session's compaction; whether one was under way.
  bool stop(std::string_view session_id);
  // When the session's compaction began; none when none is under way.
  std::optional<std::int64_t> started_at(std::string_view session_id) const;
  bool under_way(std::string_view session_id) const { return started_at(session_id).has_value(); }
  // Whether a compaction of a session of the database file `gate` is under way.
  bool any_in(std::string_view gate) const;

 private:
  friend class CompactionHold;
  struct Entry {
    std::string gate;
    CancellationToken stop;
    std::int64_t started_at = 0;
    std::uint64_t number = 0;
  };
  void end(const std::string& session_id, std::uint64_t number);

  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vexa::assistant::runs
