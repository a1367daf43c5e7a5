#pragma once
// Where the token of every active run can be found by the run's id, so that a command can
// stop a run it did not start. Whoever starts a run registers it for the run's life;
// dropping the registration unregisters the run. One registry per run owner.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/cancel.hpp"

namespace vexa::assistant::runs {

namespace detail {
struct RunTable;
}

class RunCancellationRegistration {
 public:
  RunCancellationRegistration() = default;
  RunCancellationRegistration(RunCancellationRegistration&& o) noexcept
      : table_(std::move(o.table_)), key_(std::move(o.key_)), token_(o.token_), number_(std::exchange(o.number_, 0)) {}
  RunCancellationRegistration& operator=(RunCancellationRegistration&& o) noexcept;
  RunCancellationRegistration(const RunCancellationRegistration&) = delete;
  RunCancellationRegistration& operator=(const RunCancellationRegistration&) = delete;
  ~RunCancellationRegistration();

  const std::string& key() const { return key_; }
  const CancellationToken& token() const { return token_; }
  std::uint64_t number() const { return number_; }

 private:
  friend class RunCancellationRegistry;
  RunCancellationRegistration(std::shared_ptr<detail::RunTable> table, std::string key, CancellationToken token,
                              std::uint64_t number)
      : table_(std::move(table)), key_(std::move(key)), token_(std::move(token)), number_(number) {}
  void release();

  // Shared, so a registration dropped after its registry is still safe.
  std::shared_ptr<detail::RunTable> table_;
  std::string key_;
  CancellationToken token_;
  std::uint64_t number_ = 0;  // 0: released
};

// Stop pressed for a run, by its id. When a run is registered under the key its token is
// cancelled (`reached_run`). When none is, the caller ends the run's row itself, and until
// the stop is dropped a registration under the key starts cancelled: a run that registers
// meanwhile is stopped as well, whichever of the two comes first.
class RunStop {
 public:
  RunStop(RunStop&& o) noexcept
      : table_(std::move(o.table_)),
        key_(std::move(o.key_)),
        reached_(o.reached_),
        held_(std::exchange(o.held_, false)) {}
  RunStop& operator=(RunStop&&) = delete;
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;
  ~RunStop();

  bool reached_run() const { return reached_; }

 private:
  friend class RunCancellationRegistry;
  RunStop(std::shared_ptr<detail::RunTable> table, std::string key, bool reached)
      : table_(std::move(table)), key_(std::move(key)), reached_(reached), held_(!reached) {}

  std::shared_ptr<detail::RunTable> table_;
  std::string key_;
  bool reached_ = false;
  bool held_ = false;  // registrations under the key start cancelled
};

class RunCancellationRegistry {
 public:
  RunCancellationRegistry();

  RunCancellationRegistration register_run_cancellation(std::string key);
  // True when a run is registered under the key (its token is then cancelled).
  bool cancel_registered_run(std::string_view key);
  // The same, for a caller that ends the run's row itself when no run is registered.
  RunStop stop_run(std::string key);
  // Cancels every registered run, and every run registered from then on (shutdown: a run
  // that registers late never goes on past it).
  void cancel_all_registered_runs();
  // Runs registered now; none once every run task has ended.
  std::size_t registered_run_count() const;
  // Whether a run is registered under the key: its task is still under way.
  bool is_registered(std::string_view key) const;

 private:
  std::shared_ptr<detail::RunTable> table_;
};

}  // namespace vexa::assistant::runs
