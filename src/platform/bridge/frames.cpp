/*
 * Moves queued frames into one outgoing message and keeps their text alive while it is needed.
 * `take` fills the batch, `pieces` views either a lone frame's own text or the joined copy, and
 * `clear` ends those views and drops the frames.
 */
#include "platform/bridge/frames.hpp"

#include "platform/bridge/frame_buffers.hpp"

namespace vexa::platform {

FrameText::FrameText(std::string h, std::string b, std::string_view t)
    : head(std::move(h)), body(std::move(b)), tail(t) {}

// Runs when the last `Frame` lets go; only the body is offered for reuse.
FrameText::~FrameText() { give_back_frame_buffer(std::move(body)); }

Frame make_frame(std::string text) { return std::make_shared<const FrameText>(std::move(text), std::string(), ""); }

std::size_t FrameBatch::take(std::deque<Frame>& queue, std::size_t limit) {
  clear();
  std::size_t taken = queue.front()->size();
  frames_.push_back(std::move(queue.front()));
  queue.pop_front();
  // "[" and "]" around the frames, "," between them.
  std::size_t message = taken + 2;
  // The 1 is the comma: with a limit of 20 and frames of 5, 6 and 7 bytes, `message` goes 7, then
  // 14, and 22 would be too much, so two frames leave and 11 is returned.
  while (!queue.empty() && message + queue.front()->size() + 1 <= limit) {
    message += queue.front()->size() + 1;
    taken += queue.front()->size();
    frames_.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  if (frames_.size() == 1) {
    for (std::string_view piece :
         {std::string_view(frames_[0]->head), std::string_view(frames_[0]->body), frames_[0]->tail})
      if (!piece.empty()) pieces_.push_back(piece);
    return taken;
  }
  // Small frames: one copy into a single text is cheaper than a write of many pieces.
  joined_.reserve(message);
  for (const auto& frame : frames_) {
    joined_ += joined_.empty() ? '[' : ',';
    joined_.append(frame->head).append(frame->body).append(frame->tail);
  }
  joined_ += ']';
  pieces_.push_back(joined_);
  return taken;
}

void FrameBatch::clear() {
  pieces_.clear();
  joined_.clear();
  frames_.clear();
}

}  // namespace vexa::platform
