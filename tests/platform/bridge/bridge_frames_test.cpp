/*
 * Checks how queued bridge frames are grouped into outgoing messages. Frames wait in a deque, and
 * each take() moves some from its front into a FrameBatch, whose pieces joined together are the
 * message text. Several frames become one JSON array, while a single frame is sent without
 * brackets. The same batch object is reused between calls, so each take() must replace what the
 * previous one held.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/bridge/frames.hpp"
#include "platform/bridge/wire.hpp"

namespace vexa::platform {
namespace bridge_frames_test {
namespace {

// Joins the pieces as a writer would send them, so the tests see the message text however many
// pieces it is made of.
std::string text_of(const FrameBatch& batch) {
  std::string out;
  for (auto piece : batch.pieces()) out += piece;
  return out;
}

// Counts the frames' own bytes, without the brackets and commas a batch adds around them.
std::size_t bytes_of(const std::deque<Frame>& queue) {
  std::size_t n = 0;
  for (const auto& f : queue) n += f->size();
  return n;
}

// Several frames waiting go out as one message: a JSON array of them, in order, within the
// bound; what does not fit waits for the next message.
TEST(BridgeFrames, WaitingFramesGoOutAsOneMessageInOrder) {
  std::deque<Frame> queue;
  std::vector<nlohmann::json> sent;
  for (int i = 0; i < 40; ++i) {
    // The doubled braces are fmt escapes; for i = 0 this gives {"n":0,"text":"a\"b"}. The escaped
    // quote would expose a payload that is escaped a second time when framed.
    auto payload = fmt::format(R"({{"n":{},"text":"a\"b"}})", i);
    queue.push_back(make_frame(event_frame("assistant://event", payload)));
    sent.push_back({{"kind", "event"}, {"event", "assistant://event"}, {"payload", nlohmann::json::parse(payload)}});
    queue.push_back(std::make_shared<const FrameText>(channel_frame_head("p:1", i), fmt::format("\"out {}\"", i),
                                                      k_channel_frame_tail));
    sent.push_back({{"kind", "channel"}, {"channel", "p:1"}, {"index", i}, {"message", fmt::format("out {}", i)}});
  }
  // A third of the frame bytes needs at least three messages. Brackets, commas and frames that
  // don't quite fit cost some room, hence the allowance of four below.
  const std::size_t limit = bytes_of(queue) / 3;
  std::vector<nlohmann::json> got;
  FrameBatch batch;
  std::size_t messages = 0;
  while (!queue.empty()) {
    const std::size_t before = bytes_of(queue);
    const std::size_t taken = batch.take(queue, limit);
    // The return value counts the frame bytes removed from the queue. The limit below applies to
    // the finished text, so the array's brackets and commas must fit in it as well.
    EXPECT_EQ(taken, before - bytes_of(queue));
    const auto text = text_of(batch);
    EXPECT_LE(text.size(), limit);
    auto message = nlohmann::json::parse(text);
    ASSERT_TRUE(message.is_array());
    EXPECT_EQ(message.size(), batch.frames());
    for (auto& frame : message) got.push_back(frame);
    ++messages;
  }
  // Compares all 80 frames in order, so a frame lost, repeated or swapped between messages shows
  // up here.
  EXPECT_EQ(got, sent);
  EXPECT_LE(messages, 4u);
}

// One frame alone, or one too large for a batch, goes out as itself, in its pieces.
TEST(BridgeFrames, ALoneOrLargeFrameGoesOutAsItself) {
  // Longer than a whole batch may be, even before the frame's head and tail are added.
  const std::string big(k_batch_bytes + 10, 'x');
  std::deque<Frame> queue;
  queue.push_back(make_frame(event_frame("small", "1")));
  queue.push_back(
      std::make_shared<const FrameText>(channel_frame_head("t", 0), "\"" + big + "\"", k_channel_frame_tail));
  queue.push_back(make_frame(event_frame("after", "2")));

  FrameBatch batch;
  batch.take(queue);
  EXPECT_EQ(text_of(batch), event_frame("small", "1")) << "the large frame does not join the small one";
  batch.take(queue);
  EXPECT_EQ(batch.frames(), 1u);
  EXPECT_EQ(batch.pieces().size(), 3u) << "a large frame is written from its own pieces, not copied";
  EXPECT_EQ(text_of(batch), R"({"kind":"channel","channel":"t","index":0,"message":")" + big + R"("})");
  // The large frame left "after" in the queue, so it now goes out alone and without array
  // brackets.
  batch.take(queue);
  EXPECT_EQ(text_of(batch), event_frame("after", "2"));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace bridge_frames_test
}  // namespace vexa::platform
