#include <gtest/gtest.h>

#include "platform/bridge/frame_buffers.hpp"

namespace vexa::platform {
namespace frame_buffers_test {
namespace {

TEST(FrameBuffers, LargeBuffersComeBackUntilSmallMessagesFollow) {
  constexpr std::size_t big = 4u << 20;
  (void)take_frame_buffer(0);  // whatever earlier tests left goes
  std::string a = take_frame_buffer(big);
  EXPECT_TRUE(a.empty());
  EXPECT_GE(a.capacity(), big);
  a.assign(big, 'x');
  const char* memory = a.data();
  give_back_frame_buffer(std::move(a));

  // The next large message of about the same size is built in the same memory, emptied.
  std::string b = take_frame_buffer(big - 1000);
  EXPECT_EQ(b.data(), memory);
  EXPECT_TRUE(b.empty());
  give_back_frame_buffer(std::move(b));

  // One far too large for what is asked is not handed out.
  std::string c = take_frame_buffer(big / 8);
  EXPECT_NE(c.data(), memory);
  EXPECT_GE(c.capacity(), big / 8);

  give_back_frame_buffer(std::move(c));

  std::string small = take_frame_buffer(100);
  EXPECT_TRUE(small.empty());
  EXPECT_GE(small.capacity(), 100u);
}

}  // namespace
}  // namespace frame_buffers_test
}  // namespace vexa::platform
