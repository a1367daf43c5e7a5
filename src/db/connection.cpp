/*
 * Wraps a SQLite handle with a cache of prepared statements, commit tracking and a switch that
 * refuses writes. `prepare` asks the cache first, compiles on a miss and offers the new statement
 * to the cache; `give_back` makes a cached one available again. The cache list is ordered by last
 * use, and two indexes find its entries by SQL text and by statement. A connection is meant for
 * one thread at a time, and its cache must be torn down before the handle.
 */
#include "db/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "db/heap.hpp"
#include "db/statement_cache.hpp"

namespace vexa::db {

// ---------------------------------------------------------------- StatementCache

StatementCache::~StatementCache() {
  // Entries still in use are finalized by their Statement, which must not outlive us.
  for (auto& e : entries_)
    if (!e.in_use) sqlite3_finalize(e.stmt);
}

// Returns null on a miss and also when the statement is in use, since two users would disturb each
// other's bindings and position. A hit moves to the front of the list; splicing keeps the
// iterators in both indexes valid.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = by_sql_.find(sql);
  if (it == by_sql_.end() || it->second->in_use) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  it->second->in_use = true;
  return it->second->stmt;
}

// Returning true means the cache now owns `stmt`, marked in use; on false the caller keeps it.
// False comes from a capacity of 0, SQL already present, or a full cache whose entries are all in
// use.
bool StatementCache::adopt(std::string_view sql, sqlite3_stmt* stmt) {
  if (capacity_ == 0 || by_sql_.contains(sql)) return false;
  while (entries_.size() >= capacity_) {
    // Searching from the back finds the least recently taken idle entry.
    auto victim = std::find_if(entries_.rbegin(), entries_.rend(), [](const Entry& e) { return !e.in_use; });
    if (victim == entries_.rend()) return false;
    // A reverse iterator's `base()` is one past its element, so it is advanced first to land on
    // the victim itself.
    auto pos = std::next(victim).base();
    // Both indexes are cleared before the entry is erased, because their keys are read from it.
    by_sql_.erase(pos->sql);
    by_stmt_.erase(pos->stmt);
    sqlite3_finalize(pos->stmt);
    entries_.erase(pos);
  }
  entries_.push_front(Entry{std::string(sql), stmt, true});
  by_sql_.emplace(entries_.front().sql, entries_.begin());
  by_stmt_.emplace(stmt, entries_.begin());
  return true;
}

// Resetting ends the statement's run and releases what it held; clearing the bindings stops old
// values reaching the next user.
void StatementCache::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto it = by_stmt_.find(stmt);
  if (it != by_stmt_.end()) it->second->in_use = false;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_(std::make_unique<StatementCache>(cache_capacity)) {
  // Called for write transactions only, just before they commit.
  sqlite3_commit_hook(
      db_,
      [](void* flag) {
        *static_cast<bool*>(flag) = true;
        // Zero lets the commit go ahead; any other value would turn it into a rollback.
        return 0;
      },
      committed_.get());
}

// The commit hook holds the raw address of the flag, so ownership of the flag moves while the flag
// itself stays in place.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      committed_(std::move(o.committed_)),
      writes_refused_(std::move(o.writes_refused_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    committed_ = std::move(o.committed_);
    writes_refused_ = std::move(o.writes_refused_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Idle cached statements are finalized while the handle is still open. A statement still out
  // delays the real close, which `sqlite3_close_v2` allows.
  cache_.reset();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(const std::filesystem::path& path, ConnectionOptions options) {
  configure_sqlite();
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  // A connection is used by one thread at a time (a pool lease, or its owner), so it needs
  // no mutex of its own around every call.
  flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, options.vfs);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still yield a handle, which must be closed after its message has been
    // copied.
    sqlite3_close_v2(db);
    return fail(ErrorKind::Other, std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, options.statement_cache_capacity);
}

Status Connection::exec(std::string_view sql) {
  char* message = nullptr;
  // `sqlite3_exec` needs a terminated string, which a view doesn't promise, hence the copy.
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return fail(ErrorKind::Other, std::move(text));
}

// Compiles only the first statement of `sql`; the tail pointer is null, so text after it goes
// unnoticed. Use `exec` for several statements.
Result<sqlite3_stmt*> Connection::prepare_raw(std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(ErrorKind::Other, sqlite3_errmsg(db_));
  }
  // Blank or comment-only SQL prepares to nothing.
  if (!stmt) return fail(ErrorKind::Other, "empty SQL statement");
  return stmt;
}

// If the same SQL is requested while its cached statement is in use, `take` misses and `adopt`
// refuses the duplicate, so the second Statement gets no cache pointer.
Result<Statement> Connection::prepare(std::string_view sql) {
  if (auto* cached = cache_->take(sql)) return Statement(cached, cache_.get());
  auto stmt = prepare_raw(sql, true);
  if (!stmt) return fail(std::move(stmt.error()));
  if (cache_->adopt(sql, *stmt)) return Statement(*stmt, cache_.get());
  return Statement(*stmt, nullptr);
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  auto stmt = prepare_raw(sql, false);
  if (!stmt) return fail(std::move(stmt.error()));
  return Statement(*stmt, nullptr);
}

void Connection::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Reading clears the flag, so several commits between two calls are reported as one true.
bool Connection::take_commits() { return committed_ && std::exchange(*committed_, false); }

Status Connection::refuse_writes(std::optional<std::string> reason) {
  if (reason.has_value() != writes_refused_.has_value())
    if (auto st = exec(reason ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF"); !st) return st;
  writes_refused_ = std::move(reason);
  return {};
}

std::string Connection::explain_refused_write(std::string error) const {
  if (!writes_refused_) return error;
  std::string_view sqlite_words = sqlite3_errstr(SQLITE_READONLY);
  // Replaces only the last occurrence of SQLite's read-only wording, so a prefix added by the
  // caller survives. Other errors pass through unchanged.
  if (auto at = error.rfind(sqlite_words); at != std::string::npos)
    error.replace(at, sqlite_words.size(), *writes_refused_);
  return error;
}

bool Connection::file_moved() const {
  int moved = 0;
  // A closed connection or a failed query counts as not moved, so false doesn't prove the file is
  // still in place.
  if (!db_ || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : "connection closed"; }

std::size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

bool Connection::is_cached(std::string_view sql) const { return cache_ && cache_->contains(sql); }

}  // namespace vexa::db
