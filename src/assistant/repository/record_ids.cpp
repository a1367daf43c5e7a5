/*
 * Collects the id column of the sessions table and then of the runs table, one query each, into a
 * single record. The first failing query ends the listing, and the ids gathered until then are
 * dropped.
 */
#include "assistant/repository/record_ids.hpp"

#include "db/statement.hpp"

namespace vexa::assistant::repository {
namespace {

// Appends while stepping, so `out` keeps the ids read before a failure.
Status read_ids(db::Connection& c, std::string_view sql, std::vector<std::string>& out) {
  constexpr std::string_view prefix = "Failed to list record ids: ";
  auto st = c.prepare(sql);
  if (!st) return fail(std::string(prefix) + st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::string(prefix) + more.error());
    if (!*more) return {};
    auto id = st->row().text(0);
    if (!id) return fail(std::string(prefix) + id.error());
    out.push_back(std::move(*id));
  }
}

}  // namespace

Result<RecordIds> list_record_ids(db::Connection& c) {
  RecordIds ids;
  if (auto st = read_ids(c, "SELECT id FROM assistant_sessions", ids.sessions); !st) return fail(std::move(st.error()));
  if (auto st = read_ids(c, "SELECT id FROM assistant_runs", ids.runs); !st) return fail(std::move(st.error()));
  return ids;
}

}  // namespace vexa::assistant::repository
