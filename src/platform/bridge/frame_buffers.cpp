#include "platform/bridge/frame_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vexa::platform {
namespace {

// Below this malloc serves well (its own free lists, no fresh pages).
constexpr std::size_t k_large = 256 * 1024;
// Enough for the frames in flight at once: one being built, one queued, one being written.
constexpr std::size_t k_kept = 3;

struct Pool {
  std::mutex mutex;
  std::vector<std::string> buffers;
  bool large_wanted = false;  // whether the last buffer asked for was large
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: frames may come back during exit
  return *p;
}

}  // namespace

std::string take_frame_buffer(std::size_t capacity) {
  std::string out;
  std::vector<std::string> gone;  // freed after the lock
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.large_wanted = capacity >= k_large;
    if (!p.large_wanted) {
      // Output has calmed down: let the memory go.
      gone.swap(p.buffers);
    } else {
      // The smallest that fits; one four times larger than needed is not worth its memory.
      auto best = p.buffers.end();
      for (auto it = p.buffers.begin(); it != p.buffers.end(); ++it)
        if (it->capacity() >= capacity && it->capacity() <= 4 * capacity &&
            (best == p.buffers.end() || it->capacity() < best->capacity()))
          best = it;
      if (best != p.buffers.end()) {
        out = std::move(*best);
        p.buffers.erase(best);
      }
    }
  }
  out.clear();
  // A little more than asked, so the next message of about the same size fits as well.
  if (out.capacity() < capacity) out.reserve(capacity >= k_large ? capacity + capacity / 8 : capacity);
  return out;
}

void give_back_frame_buffer(std::string buffer) {
  if (buffer.capacity() < k_large) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (!p.large_wanted) return;
  if (p.buffers.size() >= k_kept) {
    // The smallest goes: large messages need large buffers.
    auto smallest = std::min_element(p.buffers.begin(), p.buffers.end(),
                                     [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
    return;  // what is left in `buffer` is freed after the lock
  }
  p.buffers.push_back(std::move(buffer));
}

void release_frame_buffers() { (void)take_frame_buffer(0); }

}  // namespace vexa::platform
