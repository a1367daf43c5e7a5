#pragma once
// A pool of SQLite connections to one database file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::db {

using Clock = std::chrono::steady_clock;

struct PoolOptions {
  std::filesystem::path path;
  std::size_t max_connections = 5;
  std::chrono::milliseconds busy_timeout{5'000};
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
  std::size_t statement_cache_capacity = 100;
  // Whether a connection may create the file. A pool over a file made beforehand says no,
  // so a connection opened after the file went cannot leave an empty database in its place.
  bool create_file = true;
  // A folder that belongs with the file (empty: none): replaced or gone, it takes the file
  // out of its place as the file's own replacement would.
  std::filesystem::path folder;
};

// Which file a path names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Where a pool's file is now, against what it opened: still at its path (with its folder),
// replaced there by another, or gone from it.
enum class Place { Here, Replaced, Gone };

// What a statement fails with when no connection became free within the acquire timeout.
inline constexpr std::string_view kAcquireTimeoutText = "pool timed out while waiting for an open connection";

class Pool;

// Counted process-wide while it is open (see set_connection_limit).
struct PooledConnection {
  PooledConnection(Connection c, Clock::time_point now);
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  Connection conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

// Bounds the connections open across every pool of the process (0: no bound). Each holds
// up to three descriptors (the database, its WAL and its shared memory), so with many
// workspaces and a low open-file limit the pools would run the process out of them. Past
// the bound, a new connection first closes the idle connections of the least recently used
// pools, which reopen on their next statement; this departs from the idle timeout only
// when the limit leaves no other choice, and says so once in the log.
void set_connection_limit(std::size_t connections);
// Connections open now, across every pool.
std::size_t open_connection_count();
// Closes the idle connections of every pool that are due by `now` (past their idle timeout
// or lifetime), as the process's reaper thread does when they fall due; answers how many.
// Lets a test stand in for the clock.
std::size_t reap_idle_connections(Clock::time_point now);
// Idle connections kept open across every pool: past this many, giving a connection back
// closes the one used least recently, on the thread that gave it back (so the bound holds
// however many threads do, each over it by no more than the one it closes). At the bound,
// the connection an open used closes itself instead, as it goes back: opening many
// workspaces in turn closes each while it is still warm (one gone cold costs half an open
// again to close) and leaves the connections in use before it open. A connection costs its
// memory and descriptors, and SQLite's own look-up of a file being opened goes through every
// file it has open, so reading thousands of workspaces in turn (start-up, the list) keeps a
// few open at a time as a shell reading them one after the other would, not thousands.
inline constexpr std::size_t kIdleConnectionsKept = 64;
// Sets that bound (tests); 0 restores the default.
void set_idle_connection_bound(std::size_t connections);
// Idle connections open now, across every pool.
std::size_t idle_connection_count();

// A connection held from the pool; it goes back when the lease is dropped
// (an open transaction is rolled back first).
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& conn() const { return conn_->conn; }
  // Counts the writes committed on it so far in the pool's write generation, as giving it
  // back does.
  void count_writes();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<PooledConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void release();

  std::shared_ptr<Pool> pool_;
  // Empty while it is only a granted place: the connection is opened by Pool::make_ready.
  std::unique_ptr<PooledConnection> conn_;
  bool opening_ = false;  // the first connection of Pool::open, which the open used
};

// At most `max_connections` connections, opened on demand and closed when idle or
// old. Waiters are served in arrival order. Every new connection gets WAL, synchronous
// NORMAL, foreign keys ON and the busy timeout.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Creates the pool and opens its first connection at once, left idle (or handed to
  // `first`); fails when the file cannot be opened as a database (SQLite's message).
  static Result<std::shared_ptr<Pool>> open(PoolOptions options, Lease* first = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits on the calling thread, up to the acquire timeout: only for blocking threads.
  Result<Lease> acquire_blocking();

  const PoolOptions& options() const { return options_; }

  // Whether the path (and the folder) still name what the pool opened. Writes to a file
  // that was deleted or renamed away never fail, so every connection is checked before it
  // is handed out: out of place, one already open serves reads only and its writes fail
  // with the reason ("database file gone from …", "database file replaced by another at
  // …"), and none is opened, until the file the pool opened is back at its path.
  Place place() const;

  struct Stats {
    std::size_t open = 0;  // connections open or being opened
    std::size_t idle = 0;
    std::size_t waiting = 0;  // callers queued for a connection
  };
  Stats stats() const;

  // Counts the writes committed on the pool's connections, each once the connection that
  // made it is given back (so once others can read it): what was read while it stayed the
  // same is still what the database holds, as far as this process wrote it.
  std::uint64_t write_generation() const { return generation_.load(); }
  // The writes counted so in every pool of the process together: while it stays the same,
  // no pool's write generation has moved.
  static std::uint64_t writes_anywhere();

  // ---- the pieces the awaitable acquisition is built from
  struct Waiter {
    std::optional<Lease> grant;
    // Called under the pool's mutex right after `grant` was set; must not block.
    std::function<void()> wake;
  };
  // A lease at once when one is free and nobody queues before the caller; else queues `w`.
  std::optional<Lease> acquire_or_enqueue(const std::shared_ptr<Waiter>& w);
  // The lease granted to `w`, or none after taking `w` out of the queue.
  std::optional<Lease> take_grant_or_leave(const std::shared_ptr<Waiter>& w);
  // Turns a granted lease into a usable connection: replaces one that is too old or
  // fails its ping, opens one for an empty place. Blocking: call on a blocking thread.
  Result<Lease> make_ready(Lease lease);

  // Closes every idle connection now; answers how many.
  std::size_t close_idle();
  // When a connection of this pool was last handed out or given back.
  Clock::time_point last_used() const { return Clock::time_point(Clock::duration(last_used_.load())); }

 private:
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  friend class Lease;
  friend class Reaper;
  // Idle connections taken out to be closed (after the lock), and when the oldest one left
  // falls due.
  struct Closing {
    std::vector<std::unique_ptr<PooledConnection>> conns;
    std::optional<Clock::time_point> next;
  };
  // Those past their idle timeout or lifetime by `now`. Connections in use are not idle.
  Closing reap_due(Clock::time_point now);
  // The oldest one (or, with `all`, every one) when it fell due by `noted`, when the pool
  // was last placed in the reaper's order; otherwise none, and when its oldest falls due now.
  Closing close_oldest(Clock::time_point noted, bool all);
  std::optional<Clock::time_point> oldest_idle_due() const;
  std::optional<Clock::time_point> oldest_due_locked() const;
  Closing take_idle_locked(const std::function<bool(const PooledConnection&)>& closes);
  std::optional<Lease> take_locked();
  void give_back(std::unique_ptr<PooledConnection> conn, bool opening);
  Result<std::unique_ptr<PooledConnection>> connect();
  Clock::time_point due(const PooledConnection& c) const;
  // Why `conn` (or a new connection, when null) may not be handed out, if it may not.
  std::optional<std::string> out_of_place(const Connection* conn) const;

  PoolOptions options_;
  // Set once, before the pool is shared.
  std::optional<FileId> file_;
  std::optional<FileId> folder_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::atomic<Clock::rep> last_used_{Clock::now().time_since_epoch().count()};
  std::atomic<std::uint64_t> generation_{0};
  std::vector<std::unique_ptr<PooledConnection>> idle_;  // most recently used last
  std::deque<std::shared_ptr<Waiter>> waiters_;
  // Its place in the reaper's order (0: none) and the time it was placed at, under the
  // reaper's lock.
  std::uint64_t reap_entry_ = 0;
  Clock::time_point reap_at_{};
};

}  // namespace vexa::db
