#pragma once
// Prepared statements and the rows they yield.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct sqlite3_stmt;

namespace vexa::db {

class StatementCache;

// Bytes bound as a BLOB.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// A column of the current row, by zero-based index or by result-column name.
struct Column {
  Column(int i) : index(i) {}
  Column(std::string_view n) : name(n) {}
  Column(const char* n) : name(n) {}
  Column(const std::string& n) : name(n) {}
  int index = -1;
  std::string_view name;
};

// The current row of a stepped statement. Checked getters: a missing column, an
// unexpected NULL or a storage class that does not fit the type is an error text,
// never a crash (files changed outside the app can hold anything).
class Row {
 public:
  // `names`, when given, holds the statement's column names (looked up once per statement).
  explicit Row(sqlite3_stmt* stmt, const std::vector<std::string>* names = nullptr) : stmt_(stmt), names_(names) {}

  int column_count() const;
  std::string_view column_name(int index) const;
  std::optional<int> find(std::string_view name) const;
  Result<bool> is_null(Column c) const;

  Result<std::string> text(Column c) const;
  Result<std::optional<std::string>> optional_text(Column c) const;
  // The text in place: valid until the statement steps, resets or is destroyed.
  Result<std::string_view> text_view(Column c) const;
  Result<std::optional<std::string_view>> optional_text_view(Column c) const;
  Result<std::int64_t> int64(Column c) const;
  Result<std::optional<std::int64_t>> optional_int64(Column c) const;
  Result<double> real(Column c) const;
  Result<std::vector<std::uint8_t>> blob(Column c) const;
  Result<std::optional<std::vector<std::uint8_t>>> optional_blob(Column c) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  // Index of the column after checking presence and storage class (a SQLITE_* type
  // code); none when the value is NULL and `nullable` holds.
  // The column's index: by name, or the given index checked against the row.
  Result<int> resolve(Column c) const;
  Result<std::optional<int>> checked(Column c, int type, bool nullable) const;
  sqlite3_stmt* stmt_;
  const std::vector<std::string>* names_;
  mutable int next_ = 0;  // where the next name lookup starts
};

// A prepared statement. Binds are 1-based (SQLite's numbering); a failed bind is
// remembered and reported by the next step() or execute(), so binds can be chained.
// A statement taken from a connection's cache goes back to it (reset, bindings
// cleared) when destroyed; it must not outlive its connection.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, StatementCache* owner) : stmt_(stmt), owner_(owner) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  // Binds text without copying it (a large value): it must stay alive and unchanged until
  // the statement is reset or destroyed.
  Statement& bind_borrowed(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  Statement& bind(int index, Blob blob);
  template <std::integral T>
  Statement& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // By parameter name, spelled as in the SQL (":id", "?1", "@name", "$x").
  template <class V>
  Statement& bind(std::string_view name, V&& value) {
    int i = parameter_index(name);
    if (i == 0) {
      note_error("no parameter named " + std::string(name));
      return *this;
    }
    return bind(i, std::forward<V>(value));
  }
  // Binds the values to parameters 1, 2, ... in order.
  template <class... V>
  Statement& bind_all(V&&... values) {
    int i = 0;
    (bind(++i, std::forward<V>(values)), ...);
    return *this;
  }

  // Advances to the next row: true when there is one (read it with row()), false when done.
  Result<bool> step();
  // Runs to completion, skipping any rows; gives the rows changed by an INSERT, UPDATE or DELETE.
  Result<std::int64_t> execute();
  // Makes the statement ready to run again: rewinds, clears bindings and a remembered bind error.
  void reset();

  Row row() const;
  int parameter_index(std::string_view name) const;
  std::string_view sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void note_error(std::string text);
  void check_bind(int rc);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* owner_ = nullptr;
  std::optional<std::string> bind_error_;
  mutable std::vector<std::string> column_names_;  // filled by the first row()
};

}  // namespace vexa::db
