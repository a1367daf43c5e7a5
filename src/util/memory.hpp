#pragma once
// How the process's heap gives memory back. Work that reads a whole history (a run's
// turns over a long session) allocates and frees megabytes on whichever thread it runs;
// by default every thread may get an arena of its own that keeps its high-water mark
// resident, so the process grows with the longest history times the number of threads.

namespace vexa {

// Call first thing in main, before any thread starts: as many arenas as the blocking jobs
// that run side by side (eight workspace databases open at once; two made them queue on
// the arenas' locks), and large blocks mapped apart so they go back to the system when freed. A setting given in the
// environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_) is left as it is.
void tune_allocator();

// Hands the heap's free pages back to the system, after work that held a lot of memory.
void release_free_memory();

}  // namespace vexa
