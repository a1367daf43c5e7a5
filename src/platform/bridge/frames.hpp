#pragma once
// The frames queued for a page's event socket and the messages they go out in.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform {

// A frame's text in pieces written as one message: a channel frame is its head, the
// message as the command made it and the tail, so a message of megabytes is not copied.
// A large message's buffer goes back for reuse once the frame is gone.
struct FrameText {
  std::string head;
  std::string body;
  std::string_view tail;
  FrameText(std::string h, std::string b, std::string_view t);
  FrameText(const FrameText&) = delete;
  FrameText& operator=(const FrameText&) = delete;
  ~FrameText();
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};
using Frame = std::shared_ptr<const FrameText>;

Frame make_frame(std::string text);

// A burst of events (a reply's thousands of deltas) would cost the page a message each.
// When several frames wait, they go out as one message, a JSON array of the frames in
// their order, of at most this many bytes; a single frame, or one larger than this, goes
// out alone as itself.
inline constexpr std::size_t k_batch_bytes = 256 * 1024;

// One message's worth of frames taken from the front of a queue, and its text in pieces.
class FrameBatch {
 public:
  // Takes the first frame of `queue` (which must not be empty) and those after it that fit
  // within `limit`; the bytes they held in the queue.
  std::size_t take(std::deque<Frame>& queue, std::size_t limit = k_batch_bytes);
  // The message's text, in order; they view the frames held until `clear`.
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::size_t frames() const { return frames_.size(); }
  void clear();

 private:
  std::vector<Frame> frames_;
  std::vector<std::string_view> pieces_;
  std::string joined_;
};

}  // namespace vexa::platform
