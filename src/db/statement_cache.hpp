#pragma once
// A connection's prepared statements, kept by SQL text, least recently used evicted first.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace vexa::db {

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A cached statement for `sql` that is not in use, marked in use; null when there is none.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps a freshly prepared statement, marked in use. False when it cannot be kept
  // (capacity 0, or every entry in use): the caller then owns and finalizes it.
  bool adopt(std::string_view sql, sqlite3_stmt* stmt);
  // A statement handed out by take() or adopt() comes back: reset and idle again.
  void give_back(sqlite3_stmt* stmt);

  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view sql) const { return by_sql_.contains(sql); }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_sql_;
  std::unordered_map<sqlite3_stmt*, std::list<Entry>::iterator> by_stmt_;
};

}  // namespace vexa::db
