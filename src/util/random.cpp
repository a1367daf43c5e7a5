#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vexa {

// getrandom straight from the kernel: no library random state to set up first, which
// keeps it off the start-up path.
bool fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vexa
