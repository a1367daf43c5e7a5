#include "util/cancel.hpp"

namespace vexa {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

std::uint64_t CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancellationToken::unsubscribe(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mutex);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // The child holds no reference back to the parent; the parent's callback keeps the
  // child's state alive only until it fires or the parent goes away.
  std::weak_ptr<State> weak = c.state_;
  on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  return c;
}

}  // namespace vexa
