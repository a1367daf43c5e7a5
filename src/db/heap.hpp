#pragma once
// SQLite's heap: its allocations go through our own counter instead of SQLite's memory
// statistics, whose one global mutex around every allocation serialises connections
// working side by side. The counter also carries the process-wide bound on SQLite's heap.
#include <cstdint>

namespace vexa::db {

// Installs the allocator before SQLite's first use; later calls do nothing. Called by
// Connection::open.
void configure_sqlite();

// Allocations that would take SQLite's heap past `bytes` fail ("out of memory"), which
// ends the statement that asked; 0 removes the bound, a negative value changes nothing.
// Returns the bound before.
std::int64_t limit_sqlite_heap(std::int64_t bytes);

}  // namespace vexa::db
