#pragma once
#include <cstddef>

namespace vexa {

// Fills `out` from the kernel's random source. False only when the kernel refuses.
[[nodiscard]] bool fill_random(void* out, std::size_t size);

}  // namespace vexa
