#include "db/pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <queue>
#include <stop_token>
#include <thread>
#include <utility>

#include "util/log.hpp"
#include "util/memory.hpp"

namespace vexa::db {
namespace {

std::atomic<std::size_t> g_open{0};
std::atomic<std::size_t> g_idle{0};
std::atomic<std::uint64_t> g_writes{0};
std::atomic<std::size_t> g_pool_limit{0};
std::atomic<std::size_t> g_idle_limit{kIdleConnectionsKept};
constexpr auto kSweepGap = std::chrono::seconds(1);

}  // namespace

// One thread for the whole process closes idle connections of every pool when they are
// due, so a quiet workspace ends with no open connection. It keeps the pools that hold
// idle connections in the order their oldest one falls due (one entry a pool, moved on
// when found late), so a sweep touches only the pools due and the least recently used
// idle connection is found at the front without looking at every pool.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper r;
    return r;
  }

  // `pool` has an idle connection falling due at `due`.
  void note_idle(const std::shared_ptr<Pool>& pool, Clock::time_point due) {
    std::lock_guard l(mutex_);
    if (pool->reap_entry_ != 0 && pool->reap_at_ <= due) return;
    push_locked(pool, due);
  }

  // Past the bound on idle connections, closes the least recently used ones; for a new
  // connection of `asking` past the connection limit, first the idle connections of the
  // least recently used pools other than it until a tenth of the limit is free again (so it
  // does not repeat for every new connection). The connections close on the calling thread.
  void make_room(const Pool* asking) {
    const std::size_t limit = g_pool_limit.load();
    if (asking && limit != 0 && g_open.load() >= limit) make_room_under_limit(asking, limit);
    // Every thread that finds the bound passed closes what it finds over it itself, one at a
    // time: closing keeps pace with however many threads give connections back, and none
    // holds more than the one it closes. (When one thread closed for all, threads opening
    // side by side outran it, and the idle connections grew into the thousands.)
    while (g_idle.load() > g_idle_limit.load()) {
      auto front = pop_front();
      if (!front) break;  // the rest are being placed in the order by the threads that gave them back
      auto& [pool, at] = *front;
      Pool::Closing c = pool->close_oldest(at, false);
      if (c.next) note_idle(pool, *c.next);
      c.conns.clear();  // closed here, unlocked
    }
  }

  // Closes the idle connections of every pool due by `now`; gives how many, and when the
  // next of those left idle falls due. Freed memory goes back to the system, since a
  // sweep after many workspaces were read can free a lot of it at once.
  std::pair<std::size_t, Clock::time_point> sweep(Clock::time_point now) {
    std::size_t closed = 0;
    for (;;) {
      std::optional<std::pair<std::shared_ptr<Pool>, Clock::time_point>> front;
      {
        std::lock_guard l(mutex_);
        front = pop_front_locked(now);
      }
      if (!front) break;
      Pool::Closing c = front->first->reap_due(now);
      closed += c.conns.size();
      if (c.next) note_idle(front->first, *c.next);
      c.conns.clear();  // closed here, unlocked
    }
    if (closed > 0) release_free_memory();
    std::lock_guard l(mutex_);
    return {closed, due_.empty() ? Clock::time_point::max() : due_.top().at};
  }

 private:
  struct Due {
    Clock::time_point at;
    std::uint64_t entry;
    std::weak_ptr<Pool> pool;
  };
  struct Later {
    bool operator()(const Due& a, const Due& b) const { return a.at != b.at ? a.at > b.at : a.entry > b.entry; }
  };

  Reaper() : thread_([this](std::stop_token st) { loop(st); }) {}

  void push_locked(const std::shared_ptr<Pool>& pool, Clock::time_point at) {
    pool->reap_entry_ = ++entries_;
    pool->reap_at_ = at;
    due_.push(Due{at, pool->reap_entry_, pool});
    if (at < wake_at_) {
      wake_at_ = at;
      poked_ = true;
      cv_.notify_one();
    }
  }

  // The pool whose oldest idle connection is due first (when by `by`), taken off the order,
  // with its entry's time; entries of pools gone or placed anew are dropped on the way.
  std::optional<std::pair<std::shared_ptr<Pool>, Clock::time_point>> pop_front_locked(
      Clock::time_point by = Clock::time_point::max()) {
    while (!due_.empty() && due_.top().at <= by) {
      Due d = due_.top();
      due_.pop();
      auto pool = d.pool.lock();
      if (!pool || pool->reap_entry_ != d.entry) continue;
      pool->reap_entry_ = 0;
      return std::pair{std::move(pool), d.at};
    }
    return std::nullopt;
  }

  // Under the connection limit one thread makes room at a time: a new connection waits
  // while another makes it, then finds it made.
  void make_room_under_limit(const Pool* asking, std::size_t limit) {
    std::lock_guard one(room_mutex_);
    const std::size_t target = limit - std::max<std::size_t>(1, limit / 10);
    std::vector<std::shared_ptr<Pool>> skipped;  // `asking`, placed back afterwards
    std::size_t closed = 0;
    while (g_open.load() > target) {
      auto front = pop_front();
      if (!front) break;
      auto& [pool, at] = *front;
      if (pool.get() == asking) {
        skipped.push_back(pool);
        continue;
      }
      Pool::Closing c = pool->close_oldest(at, true);
      closed += c.conns.size();
      if (c.next) note_idle(pool, *c.next);
      c.conns.clear();  // closed here, unlocked
    }
    for (auto& p : skipped)
      if (auto next = p->oldest_idle_due()) note_idle(p, *next);
    if (closed > 0 && !warned_.exchange(true))
      log::warn("vexa_lib::db",
                "The open-file limit leaves room for {} database connections, fewer than the workspaces need; "
                "the least recently used idle workspace databases are closed early and reopen when used",
                limit);
  }

  std::optional<std::pair<std::shared_ptr<Pool>, Clock::time_point>> pop_front() {
    std::lock_guard l(mutex_);
    return pop_front_locked();
  }

  void loop(std::stop_token st) {
    std::unique_lock l(mutex_);
    while (!st.stop_requested()) {
      poked_ = false;
      // A copy: the wait reads its deadline while the lock is released. Sweeps come at
      // most once a gap apart, so connections falling due one after the other (say, after
      // the workspace list read every database) close in a few sweeps, not one each.
      auto until = wake_at_ == Clock::time_point::max() ? wake_at_ : std::max(wake_at_, next_sweep_);
      bool woken = until == Clock::time_point::max() ? cv_.wait(l, st, [&] { return poked_; })
                                                     : cv_.wait_until(l, st, until, [&] { return poked_; });
      if (st.stop_requested()) return;
      if (woken) continue;
      wake_at_ = Clock::time_point::max();
      l.unlock();
      auto now = Clock::now();
      auto next = sweep(now).second;
      l.lock();
      next_sweep_ = now + kSweepGap;
      wake_at_ = std::min(wake_at_, next);
    }
  }

  std::mutex mutex_;       // the order, the pools' entries in it, the wake-up
  std::mutex room_mutex_;  // one making of room under the connection limit at a time
  std::atomic<bool> warned_{false};
  std::condition_variable_any cv_;
  std::priority_queue<Due, std::vector<Due>, Later> due_;
  std::uint64_t entries_ = 0;
  Clock::time_point wake_at_ = Clock::time_point::max();
  Clock::time_point next_sweep_ = Clock::time_point::min();
  bool poked_ = false;
  std::jthread thread_;  // last: stops and joins before the rest goes
};

// ---------------------------------------------------------------- counting

PooledConnection::PooledConnection(Connection c, Clock::time_point now)
    : conn(std::move(c)), created(now), idle_since(now) {
  ++g_open;
}

PooledConnection::~PooledConnection() { --g_open; }

void set_connection_limit(std::size_t connections) { g_pool_limit = connections; }
void set_idle_connection_bound(std::size_t connections) {
  g_idle_limit = connections == 0 ? kIdleConnectionsKept : connections;
}
std::size_t idle_connection_count() { return g_idle.load(); }
std::size_t reap_idle_connections(Clock::time_point now) { return Reaper::instance().sweep(now).first; }
std::size_t open_connection_count() { return g_open.load(); }

// ---------------------------------------------------------------- Lease

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    opening_ = o.opening_;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::count_writes() {
  if (pool_ && conn_ && conn_->conn.take_commits()) {
    ++pool_->generation_;
    ++g_writes;
  }
}

void Lease::release() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  pool->give_back(std::move(conn_), std::exchange(opening_, false));
}

// ---------------------------------------------------------------- Pool

namespace {
std::optional<FileId> file_id(const std::filesystem::path& path, mode_t type) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}
}  // namespace

Result<std::shared_ptr<Pool>> Pool::open(PoolOptions options, Lease* kept) {
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  // What the first connection must find; a file it makes is taken as found.
  pool->file_ = file_id(pool->options_.path, S_IFREG);
  if (!pool->options_.folder.empty()) {
    pool->folder_ = file_id(pool->options_.folder, S_IFDIR);
    if (!pool->folder_) return fail(ErrorKind::NotFound, "folder not found: " + pool->options_.folder.string());
  }
  auto first = pool->acquire_blocking();
  if (!first) return fail(std::move(first.error()));
  first->opening_ = true;
  if (kept) *kept = std::move(*first);
  first = Lease();
  if (!pool->file_) pool->file_ = file_id(pool->options_.path, S_IFREG);
  return pool;
}

Place Pool::place() const {
  auto now = file_id(options_.path, S_IFREG);
  if (!now) return Place::Gone;
  if (file_ && *now != *file_) return Place::Replaced;
  if (!options_.folder.empty()) {
    auto folder = file_id(options_.folder, S_IFDIR);
    if (!folder) return Place::Gone;
    if (folder != folder_) return Place::Replaced;
  }
  return Place::Here;
}

std::optional<std::string> Pool::out_of_place(const Connection* conn) const {
  // Before the first connection of a pool over a file it makes, there is nothing to compare.
  if (!file_) return std::nullopt;
  switch (place()) {
    case Place::Gone: return "database file gone from " + options_.path.string();
    case Place::Replaced: return "database file replaced by another at " + options_.path.string();
    case Place::Here: break;
  }
  if (conn && conn->file_moved()) return "database file replaced by another at " + options_.path.string();
  return std::nullopt;
}

Pool::~Pool() { g_idle -= idle_.size(); }

std::uint64_t Pool::writes_anywhere() { return g_writes.load(); }

Pool::Stats Pool::stats() const {
  std::lock_guard l(mutex_);
  return Stats{open_, idle_.size(), waiters_.size()};
}

Clock::time_point Pool::due(const PooledConnection& c) const {
  return std::min(c.idle_since + options_.idle_timeout, c.created + options_.max_lifetime);
}

std::optional<Lease> Pool::take_locked() {
  // Arrival order: while anyone queues, newcomers queue behind them.
  if (!waiters_.empty()) return std::nullopt;
  last_used_ = Clock::now().time_since_epoch().count();
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    --g_idle;
    return Lease(shared_from_this(), std::move(c));
  }
  if (open_ < options_.max_connections) {
    ++open_;
    return Lease(shared_from_this(), nullptr);
  }
  return std::nullopt;
}

std::optional<Lease> Pool::acquire_or_enqueue(const std::shared_ptr<Waiter>& w) {
  std::lock_guard l(mutex_);
  if (auto lease = take_locked()) return lease;
  waiters_.push_back(w);
  return std::nullopt;
}

std::optional<Lease> Pool::take_grant_or_leave(const std::shared_ptr<Waiter>& w) {
  std::optional<Lease> out;
  std::lock_guard l(mutex_);
  if (w->grant) {
    out = std::move(w->grant);
    w->grant.reset();
  } else {
    std::erase(waiters_, w);
  }
  return out;
}

Result<Lease> Pool::acquire_blocking() {
  Lease lease;
  {
    std::unique_lock l(mutex_);
    if (auto got = take_locked()) {
      lease = std::move(*got);
    } else {
      auto w = std::make_shared<Waiter>();
      std::condition_variable cv;
      w->wake = [&cv] { cv.notify_one(); };
      waiters_.push_back(w);
      if (!cv.wait_until(l, Clock::now() + options_.acquire_timeout, [&] { return w->grant.has_value(); })) {
        std::erase(waiters_, w);
        return fail(ErrorKind::Other, std::string(kAcquireTimeoutText));
      }
      lease = std::move(*w->grant);
    }
  }
  return make_ready(std::move(lease));
}

Result<Lease> Pool::make_ready(Lease lease) {
  // Out of place, a connection already open on the pool's own file serves reads only (the
  // run that holds the pool can still read how it stands and report its end); none is
  // opened, since the path names another file or none.
  if (auto why = out_of_place(lease.conn_ ? &lease.conn_->conn : nullptr)) {
    if (!lease.conn_ || !lease.conn_->conn.refuse_writes(why)) {
      lease.conn_.reset();
      return fail(ErrorKind::Other, std::move(*why));
    }
    return lease;
  }
  if (lease.conn_) {
    auto now = Clock::now();
    bool stale = due(*lease.conn_) <= now;
    if (stale || (options_.test_before_acquire && !lease.conn_->conn.exec("SELECT 1")) ||
        !lease.conn_->conn.refuse_writes(std::nullopt))
      lease.conn_.reset();
  }
  if (!lease.conn_) {
    auto c = connect();
    // Dropping the lease hands its place on to the next waiter.
    if (!c) return fail(std::move(c.error()));
    lease.conn_ = std::move(*c);
    // The file may have been replaced between the check and the open.
    if (auto why = out_of_place(&lease.conn_->conn)) {
      lease.conn_.reset();
      return fail(ErrorKind::Other, std::move(*why));
    }
  }
  return lease;
}

Result<std::unique_ptr<PooledConnection>> Pool::connect() {
  Reaper::instance().make_room(this);
  auto conn = Connection::open(
      options_.path, {.create = options_.create_file, .statement_cache_capacity = options_.statement_cache_capacity});
  if (!conn) return fail(std::move(conn.error()));
  conn->set_busy_timeout(static_cast<int>(options_.busy_timeout.count()));
  auto st = conn->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  if (!st) return fail(std::move(st.error()));
  return std::make_unique<PooledConnection>(std::move(*conn), Clock::now());
}

void Pool::give_back(std::unique_ptr<PooledConnection> conn, bool opening) {
  auto now = Clock::now();
  last_used_ = now.time_since_epoch().count();
  if (conn && conn->conn.take_commits()) {
    ++generation_;
    ++g_writes;
  }
  if (conn) {
    if (conn->conn.in_transaction() && !conn->conn.exec("ROLLBACK")) conn.reset();
    if (conn && conn->created + options_.max_lifetime <= now) conn.reset();
    if (conn) conn->idle_since = now;
  }
  std::shared_ptr<Waiter> woken;              // released after the lock
  std::unique_ptr<PooledConnection> closing;  // closed after the lock
  std::optional<Clock::time_point> reap_at;
  {
    std::lock_guard l(mutex_);
    if (!waiters_.empty()) {
      woken = std::move(waiters_.front());
      waiters_.pop_front();
      woken->grant.emplace(Lease(shared_from_this(), std::move(conn)));
      woken->wake();
    } else if (conn && !(opening && g_idle.load() >= g_idle_limit.load())) {
      reap_at = due(*conn);
      idle_.push_back(std::move(conn));
      ++g_idle;
    } else {
      closing = std::move(conn);
      --open_;
    }
  }
  if (reap_at) {
    auto& reaper = Reaper::instance();
    reaper.note_idle(shared_from_this(), *reap_at);
    reaper.make_room(nullptr);
  }
}

std::size_t Pool::close_idle() {
  std::vector<std::unique_ptr<PooledConnection>> closing;  // closed after the lock
  std::lock_guard l(mutex_);
  closing.swap(idle_);
  open_ -= closing.size();
  g_idle -= closing.size();
  return closing.size();
}

std::optional<Clock::time_point> Pool::oldest_due_locked() const {
  std::optional<Clock::time_point> oldest;
  for (const auto& c : idle_) oldest = oldest ? std::min(*oldest, due(*c)) : due(*c);
  return oldest;
}

std::optional<Clock::time_point> Pool::oldest_idle_due() const {
  std::lock_guard l(mutex_);
  return oldest_due_locked();
}

Pool::Closing Pool::take_idle_locked(const std::function<bool(const PooledConnection&)>& closes) {
  Closing out;
  for (auto& c : idle_)
    if (closes(*c)) out.conns.push_back(std::move(c));
  std::erase(idle_, nullptr);
  open_ -= out.conns.size();
  g_idle -= out.conns.size();
  out.next = oldest_due_locked();
  return out;
}

Pool::Closing Pool::reap_due(Clock::time_point now) {
  std::lock_guard l(mutex_);
  return take_idle_locked([&](const PooledConnection& c) { return due(c) <= now; });
}

Pool::Closing Pool::close_oldest(Clock::time_point noted, bool all) {
  std::lock_guard l(mutex_);
  auto oldest = oldest_due_locked();
  // Used since it was noted: what it holds now is to be placed anew.
  if (!oldest || *oldest > noted) return Closing{{}, oldest};
  bool one = false;
  return take_idle_locked([&](const PooledConnection& c) {
    if (all) return true;
    if (one || due(c) != *oldest) return false;
    return one = true;
  });
}

}  // namespace vexa::db
