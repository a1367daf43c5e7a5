#pragma once
// One SQLite connection: open, run SQL, prepare statements through its statement cache.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/statement.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace vexa::db {

struct ConnectionOptions {
  bool read_only = false;
  bool create = true;
  std::size_t statement_cache_capacity = 100;
  const char* vfs = nullptr;  // SQLite's file layer by its registered name; the default when null
};

class Connection {
 public:
  // Error texts are SQLite's own message ("unable to open database file", ...).
  static Result<Connection> open(const std::filesystem::path& path, ConnectionOptions options = {});

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements; their rows are ignored.
  Status exec(std::string_view sql);
  // A statement from the cache, prepared on first use; it returns to the cache when destroyed.
  // The SQL must be a single statement.
  Result<Statement> prepare(std::string_view sql);
  // A statement of its own, finalized when destroyed (one-off SQL).
  Result<Statement> prepare_uncached(std::string_view sql);

  void set_busy_timeout(int milliseconds);
  bool in_transaction() const;
  // Whether the path no longer names the file this connection has open (SQLite compares
  // its descriptor's inode with the path's); false when its file layer cannot tell.
  bool file_moved() const;
  // With a reason, the connection reads only (`query_only`) and its writes fail, as
  // explain_refused_write tells; without one, it writes again.
  Status refuse_writes(std::optional<std::string> reason);
  const std::optional<std::string>& writes_refused() const { return writes_refused_; }
  // `error` of a statement run on this connection, with the reason in place of SQLite's
  // words when it was a write the connection refused.
  std::string explain_refused_write(std::string error) const;
  std::int64_t changes() const;
  std::string error_message() const;
  std::size_t cached_statements() const;
  bool is_cached(std::string_view sql) const;
  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db, std::size_t cache_capacity);
  Result<sqlite3_stmt*> prepare_raw(std::string_view sql, bool persistent);
  void close();

  sqlite3* db_ = nullptr;
  // Behind a pointer so statements keep a stable owner when the connection moves.
  std::unique_ptr<StatementCache> cache_;
  std::optional<std::string> writes_refused_;
};

}  // namespace vexa::db
