#pragma once
// The process-wide map from a run id to its cancellation token, so that a command can
// stop a run it did not start. Dropping the registration unregisters the run.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/cancel.hpp"

namespace vexa {

class RunCancellationRegistration {
 public:
  RunCancellationRegistration() = default;
  RunCancellationRegistration(std::string key, CancellationToken token, std::uint64_t number)
      : key_(std::move(key)), token_(std::move(token)), number_(number) {}
  RunCancellationRegistration(RunCancellationRegistration&& o) noexcept
      : key_(std::move(o.key_)), token_(o.token_), number_(std::exchange(o.number_, 0)) {}
  RunCancellationRegistration& operator=(RunCancellationRegistration&& o) noexcept;
  RunCancellationRegistration(const RunCancellationRegistration&) = delete;
  RunCancellationRegistration& operator=(const RunCancellationRegistration&) = delete;
  ~RunCancellationRegistration();

  const std::string& key() const { return key_; }
  const CancellationToken& token() const { return token_; }
  std::uint64_t number() const { return number_; }

 private:
  std::string key_;
  CancellationToken token_;
  std::uint64_t number_ = 0;  // 0: released
};

RunCancellationRegistration register_run_cancellation(std::string key);
// True when a run is registered under the key (its token is then cancelled).
bool cancel_registered_run(std::string_view key);
// Cancels every registered run (shutdown).
void cancel_all_registered_runs();
// Runs registered now; none once every run task has ended.
std::size_t registered_run_count();

}  // namespace vexa
