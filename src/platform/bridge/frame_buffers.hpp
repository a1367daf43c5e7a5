#pragma once
// Buffers for large frame texts (terminal output makes messages of megabytes). A frame's
// buffer comes back here once the frame was written, and the next large message is built
// in it, so a steady stream of output reuses the same memory instead of faulting in fresh
// pages for every message. Few buffers are kept, and none once small messages follow.
#include <cstddef>
#include <string>

namespace vexa::platform {

// An empty string with room for at least `capacity` bytes.
std::string take_frame_buffer(std::size_t capacity);
// A buffer whose text is no longer needed; kept for reuse when it is large and large
// messages are being built.
void give_back_frame_buffer(std::string buffer);
// Lets every kept buffer go (a terminal's output ended), until large messages are asked for
// again.
void release_frame_buffers();

}  // namespace vexa::platform
