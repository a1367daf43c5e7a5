#pragma once
// Cancellation tokens shared between a run and whoever may stop it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Calls `fn` once when cancelled (at once when it already is). The returned id
  // removes the callback with `unsubscribe`. Callbacks run on the cancelling thread.
  std::uint64_t on_cancel(std::function<void()> fn) const;
  void unsubscribe(std::uint64_t id) const;

  // A token that is cancelled when this one is, and may also be cancelled alone.
  CancellationToken child() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vexa
