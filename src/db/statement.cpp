/*
 * Wraps a prepared SQLite statement: values are bound, step() advances it, and Row reads the
 * current row with strict type checks. Binding calls return the statement for chaining instead of
 * a result, so the first failure is stored and comes out of the next step() or execute(). A Row
 * owns nothing: it borrows the statement handle and the column names the Statement keeps, so it
 * must not outlive that Statement. On destruction the handle goes back to its owning cache, or is
 * finalized when it has none.
 */
#include "db/statement.hpp"

#include <cstring>

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/statement_cache.hpp"

namespace vexa::db {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// SQLite keeps this message per connection and later calls overwrite it, so it has to be read
// right after the failure. The returned string is a copy.
std::string connection_error(sqlite3_stmt* stmt) { return sqlite3_errmsg(sqlite3_db_handle(stmt)); }

}  // namespace

// ---------------------------------------------------------------- Row

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// Uses the names gathered by Statement::row() when present and asks SQLite otherwise; an index out
// of range gives an empty view.
std::string_view Row::column_name(int index) const {
  if (names_ && index >= 0 && static_cast<std::size_t>(index) < names_->size()) return (*names_)[index];
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

std::optional<int> Row::find(std::string_view name) const {
  int n = column_count();
  // Columns are mostly read in their SELECT order: start after the last one found.
  for (int k = 0; k < n; ++k) {
    // With 4 columns and column 1 found last, next_ is 2 and the order tried is 2, 3, 0, 1. After
    // the last column next_ equals n, which the remainder turns back to 0. Where names repeat, the
    // first match in this order wins.
    int i = (next_ + k) % n;
    if (column_name(i) == name) {
      next_ = i + 1;
      return i;
    }
  }
  return std::nullopt;
}

// A column is given by index when that is 0 or more, and by name when it is negative. Both ways
// end in an index within the row or an error.
Result<int> Row::resolve(Column c) const {
  if (c.index >= 0) {
    if (c.index >= column_count())
      return fail(ErrorKind::Other, fmt::format("column index out of bounds: {}", c.index));
    return c.index;
  }
  auto found = find(c.name);
  if (!found) return fail(ErrorKind::Other, fmt::format("no column found for name: {}", c.name));
  return *found;
}

// Has three outcomes: an error, an empty optional for a NULL the caller allows, or the index to
// read. The getters therefore test the result first and the optional second.
Result<std::optional<int>> Row::checked(Column c, int type, bool nullable) const {
  auto resolved = resolve(c);
  if (!resolved) return std::unexpected(resolved.error());
  int index = *resolved;
  // The label is only built for an error: rows are read in hot loops.
  auto label = [&] { return c.index < 0 ? std::string(c.name) : std::string(column_name(index)); };
  int actual = sqlite3_column_type(stmt_, index);
  if (actual == SQLITE_NULL) {
    if (nullable) return std::optional<int>();
    return fail(ErrorKind::Other, fmt::format("unexpected NULL in column {}", label()));
  }
  // An INTEGER is accepted where a REAL is wanted, so a stored 3 reads as 3.0. The reverse is
  // refused, as it could lose the fraction; no other conversion is allowed.
  bool fits = actual == type || (type == SQLITE_FLOAT && actual == SQLITE_INTEGER);
  if (!fits)
    return fail(ErrorKind::Other, fmt::format("mismatched types for column {}: expected {}, found {}", label(),
                                              type_name(type), type_name(actual)));
  return std::optional<int>(index);
}

Result<bool> Row::is_null(Column c) const {
  auto index = resolve(c);
  if (!index) return std::unexpected(index.error());
  return sqlite3_column_type(stmt_, *index) == SQLITE_NULL;
}

// The view points into SQLite's own memory and holds only until the statement is stepped, reset or
// finalized. Use optional_text for a copy that lasts longer.
Result<std::optional<std::string_view>> Row::optional_text_view(Column c) const {
  auto i = checked(c, SQLITE_TEXT, true);
  if (!i) return fail(std::move(i.error()));
  if (!*i) return std::optional<std::string_view>();
  // Text pointer first, then its length (SQLite's documented order).
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, **i));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, **i));
  return std::optional<std::string_view>(p ? std::string_view(p, n) : std::string_view());
}

Result<std::string_view> Row::text_view(Column c) const {
  auto i = checked(c, SQLITE_TEXT, false);
  if (!i) return fail(std::move(i.error()));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, **i));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, **i));
  return p ? std::string_view(p, n) : std::string_view();
}

Result<std::optional<std::string>> Row::optional_text(Column c) const {
  auto v = optional_text_view(c);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**v));
}

// Copies the text, so the result stays valid after the next step, unlike that of text_view.
Result<std::string> Row::text(Column c) const {
  auto v = text_view(c);
  if (!v) return fail(std::move(v.error()));
  return std::string(*v);
}

Result<std::optional<std::int64_t>> Row::optional_int64(Column c) const {
  auto i = checked(c, SQLITE_INTEGER, true);
  if (!i) return fail(std::move(i.error()));
  if (!*i) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, **i));
}

Result<std::int64_t> Row::int64(Column c) const {
  auto i = checked(c, SQLITE_INTEGER, false);
  if (!i) return fail(std::move(i.error()));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, **i));
}

Result<double> Row::real(Column c) const {
  auto i = checked(c, SQLITE_FLOAT, false);
  if (!i) return fail(std::move(i.error()));
  return sqlite3_column_double(stmt_, **i);
}

Result<std::optional<std::vector<std::uint8_t>>> Row::optional_blob(Column c) const {
  auto i = checked(c, SQLITE_BLOB, true);
  if (!i) return fail(std::move(i.error()));
  if (!*i) return std::optional<std::vector<std::uint8_t>>();
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, **i));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, **i));
  // SQLite gives a null pointer for a zero-length blob, which becomes an empty vector here; a NULL
  // column has already returned an empty optional above.
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(p, p + (p ? n : 0)));
}

// Reads through optional_blob, which lets NULL pass, so NULL has to be turned into an error here.
Result<std::vector<std::uint8_t>> Row::blob(Column c) const {
  auto b = optional_blob(c);
  if (!b) return fail(std::move(b.error()));
  if (!*b)
    return fail(ErrorKind::Other,
                fmt::format("unexpected NULL in column {}", c.index >= 0 ? column_name(c.index) : c.name));
  return std::move(**b);
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      owner_(std::exchange(o.owner_, nullptr)),
      bind_error_(std::move(o.bind_error_)),
      column_names_(std::move(o.column_names_)) {}

// The statement held so far is released before the new one is taken. Without the self check, that
// release would lose the very handle being assigned. The source is left with a null handle, so its
// destructor does nothing.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    owner_ = std::exchange(o.owner_, nullptr);
    bind_error_ = std::move(o.bind_error_);
    column_names_ = std::move(o.column_names_);
  }
  return *this;
}

Statement::~Statement() { release(); }

Row Statement::row() const {
  // Names are gathered on the first row and reused for later ones, which spares a SQLite call per
  // lookup.
  if (column_names_.empty() && stmt_) {
    int n = sqlite3_column_count(stmt_);
    column_names_.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      column_names_.emplace_back(name ? name : "");
    }
  }
  return Row(stmt_, &column_names_);
}

// Clearing both pointers makes a second call harmless and keeps the handle from being given back
// or finalized twice.
void Statement::release() {
  if (!stmt_) return;
  if (owner_) owner_->give_back(stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  owner_ = nullptr;
}

void Statement::note_error(std::string text) {
  // Only the first error is kept, since later ones may just follow from it.
  if (!bind_error_) bind_error_ = std::move(text);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) note_error(rc == SQLITE_RANGE ? "bind parameter index out of range" : connection_error(stmt_));
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go right
// after.
Statement& Statement::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

// SQLITE_STATIC makes no copy: the bytes must stay in place and unchanged until the parameter is
// bound again or cleared, or the statement is finalized.
Statement& Statement::bind_borrowed(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, Blob blob) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t empty = 0;
  // SQLite binds NULL when given a null pointer, and an empty range may have one, so a real
  // address is passed with length 0.
  const void* p = blob.bytes.empty() ? &empty : blob.bytes.data();
  check_bind(sqlite3_bind_blob64(stmt_, index, p, blob.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

// The copy supplies the terminating NUL that SQLite needs. The name includes its prefix, as in
// :id. An unknown name gives 0, and binding at 0 is then noted as out of range.
int Statement::parameter_index(std::string_view name) const {
  return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
}

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string_view(s) : std::string_view();
}

Result<bool> Statement::step() {
  // Checked before SQLite runs anything, so a statement with a failed bind never executes with
  // that value missing. It keeps failing until reset().
  if (bind_error_) return fail(ErrorKind::Other, *bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(ErrorKind::Other, connection_error(stmt_));
}

// Steps to the end and discards any rows. The count is the connection's latest from an INSERT,
// UPDATE or DELETE, so it means something only after such a statement: following a SELECT it would
// still be that of an earlier write.
Result<std::int64_t> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// sqlite3_reset leaves the bound values in place, so they are cleared separately; otherwise a
// parameter not bound next time would keep its old value. Dropping the stored bind error lets the
// statement run again.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

}  // namespace vexa::db
