#include "db/heap.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vexa::db {
namespace {

// What SQLite holds, counted per thread so that threads allocating side by side do not
// fight over one counter; a block freed by another thread is taken off that thread's count,
// so only the sum means anything. It is read only while a bound is set.
constexpr int kShards = 16;
struct alignas(64) Shard {
  std::atomic<std::int64_t> bytes{0};
};
Shard g_used[kShards];
std::atomic<std::int64_t> g_heap_limit{0};
// False when SQLite was already in use before we could install ours: its own statistics
// and hard limit stay in charge.
std::atomic<bool> g_ours{false};

Shard& my_shard() {
  static std::atomic<unsigned> next{0};
  thread_local Shard& mine = g_used[next.fetch_add(1, std::memory_order_relaxed) % kShards];
  return mine;
}

void count(std::int64_t bytes) { my_shard().bytes.fetch_add(bytes, std::memory_order_relaxed); }

std::int64_t usable(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p)); }

bool over_limit(std::int64_t more) {
  std::int64_t limit = g_heap_limit.load(std::memory_order_relaxed);
  if (limit <= 0 || more <= 0) return false;
  std::int64_t used = 0;
  for (const Shard& s : g_used) used += s.bytes.load(std::memory_order_relaxed);
  return used + more > limit;
}

void* heap_malloc(int n) {
  if (n <= 0 || over_limit(n)) return nullptr;
  void* p = std::malloc(static_cast<std::size_t>(n));
  if (p) count(usable(p));
  return p;
}

void heap_free(void* p) {
  if (!p) return;
  count(-usable(p));
  std::free(p);
}

void* heap_realloc(void* p, int n) {
  if (!p) return heap_malloc(n);
  if (n <= 0) return nullptr;
  std::int64_t before = usable(p);
  if (over_limit(n - before)) return nullptr;
  void* q = std::realloc(p, static_cast<std::size_t>(n));
  if (q) count(usable(q) - before);
  return q;
}

int heap_size(void* p) { return p ? static_cast<int>(malloc_usable_size(p)) : 0; }
int heap_roundup(int n) { return (n + 7) & ~7; }
int heap_init(void*) { return SQLITE_OK; }
void heap_shutdown(void*) {}

}  // namespace

void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const sqlite3_mem_methods methods{heap_malloc,  heap_free, heap_realloc,  heap_size,
                                             heap_roundup, heap_init, heap_shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return;
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // A connection's page cache grows page by page as it reads, instead of starting with
    // a block for twenty pages that it touches whole: a workspace list opens a connection
    // per workspace that reads a few pages, and that block was most of its memory.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    g_ours = true;
  });
}

std::int64_t limit_sqlite_heap(std::int64_t bytes) {
  configure_sqlite();
  if (!g_ours) return sqlite3_hard_heap_limit64(bytes);
  return bytes < 0 ? g_heap_limit.load() : g_heap_limit.exchange(bytes);
}

}  // namespace vexa::db
