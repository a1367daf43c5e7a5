/*
 * Sets the glibc malloc limits that the environment leaves unset, and trims the heap on request.
 */
#include "util/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace vexa {

void tune_allocator() {
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 8);
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace vexa
