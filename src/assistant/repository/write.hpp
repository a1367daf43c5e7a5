#pragma once
// Helpers of the repository's writers (not for callers).
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository::detail {

// Runs `f` in a write transaction: a new one when the connection has none, else the
// caller's, so writers compose into a larger transaction of their caller.
template <class F>
auto in_write_transaction(db::Connection& c, std::string_view begin_prefix, std::string_view commit_prefix, F&& f)
    -> decltype(f()) {
  if (c.in_transaction()) return f();
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(std::string(begin_prefix) + tx.error());
  auto r = f();
  if (!r) return r;
  if (auto st = tx->commit(); !st) return fail(std::string(commit_prefix) + st.error());
  return r;
}

// A prepared statement, or the operation's prefix followed by the preparation error.
inline Result<db::Statement> prepare(db::Connection& c, std::string_view sql, std::string_view prefix) {
  auto st = c.prepare(sql);
  if (!st) return fail(std::string(prefix) + st.error());
  return st;
}

// SQLite's wording when a query that must find a row finds none.
inline constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

}  // namespace vexa::assistant::repository::detail
