/*
 * Records the tool calls of runs: a call is inserted, its status and result are updated, and calls
 * still open can be failed together. The table's id joins the call id with the run id, while the
 * record an insert returns carries the call id alone; lookups by call id therefore build the
 * joined key and also accept the bare id of older rows. No function here opens a transaction, so
 * those made of several statements are one unit only inside a transaction of the caller.
 */
#include "assistant/repository/tool_calls.hpp"

#include <algorithm>
#include <set>

#include "assistant/records/columns.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/repository/write.hpp"
#include "db/active_status.hpp"
#include "util/stable_sort.hpp"
#include "util/time.hpp"

namespace vexa::assistant::repository {
namespace {

using records::to_json_column;
using records::ToolCallStatus;

// The first column takes the joined key, not the bare call id.
constexpr std::string_view kInsertToolCall = R"(
        INSERT INTO assistant_tool_calls
            (id, run_id, session_id, tool_name, params_json, status, result_json, error, started_at, completed_at)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
        )";
// The second id is the call id alone, as rows written before keys carried the run hold it.
constexpr std::string_view kUpdateToolCall = R"(
        UPDATE assistant_tool_calls
        SET status = ?, result_json = ?, error = ?, completed_at = COALESCE(?, completed_at)
        WHERE run_id = ? AND id IN (?, ?)
        )";
// The comparison in ORDER BY yields 1 or 0, so when a run holds both forms of the id, the row with
// the key bound last comes first and LIMIT keeps it.
constexpr std::string_view kLoadToolCall = R"(
        SELECT id, run_id, session_id, tool_name, params_json, status, result_json, error, started_at, completed_at
        FROM assistant_tool_calls
        WHERE run_id = ? AND id IN (?, ?)
        ORDER BY id = ? DESC
        LIMIT 1
        )";
// The list of unfinished statuses is the shared constant that kFailOpen uses too, so the listing
// and the update agree on what is open.
constexpr auto kListOpen = db::SqlText(R"(
        SELECT id
        FROM assistant_tool_calls
        WHERE run_id = ? AND status IN )") +
                           db::kUnfinishedToolCallsIn + db::SqlText(R"(
        ORDER BY started_at ASC, rowid ASC
        )");
// The status is written with its JSON quotes, the form to_json_column gives that column elsewhere.
// Repeating the status test in WHERE keeps a call that has already ended untouched, and RETURNING
// hands back the changed row in the mapper's column order.
constexpr auto kFailOpen = db::SqlText(R"(
        UPDATE assistant_tool_calls
        SET status = '"failed"', result_json = NULL, error = ?, completed_at = ?
        WHERE id = ? AND status IN )") +
                           db::kUnfinishedToolCallsIn + db::SqlText(R"(
        RETURNING id, run_id, session_id, tool_name, params_json, status, result_json, error, started_at, completed_at
        )");
constexpr std::string_view kListByRun = R"(
            SELECT id, run_id, session_id, tool_name, params_json, status, result_json, error, started_at, completed_at
            FROM assistant_tool_calls
            WHERE session_id = ? AND run_id = ?
            ORDER BY started_at ASC, rowid ASC
            )";
constexpr std::string_view kListBySession = R"(
            SELECT id, run_id, session_id, tool_name, params_json, status, result_json, error, started_at, completed_at
            FROM assistant_tool_calls
            WHERE session_id = ?
            ORDER BY started_at ASC, rowid ASC
            )";

// Bound values per call id in the lookup by ids; a page stays far below SQLite's limit.
constexpr std::size_t kIdsPerQuery = 1000;

// Defined as the opposite of unfinished, so a status is on exactly one side.
bool is_ending(ToolCallStatus s) { return !records::is_unfinished(s); }

}  // namespace

Result<records::AssistantToolCall> insert_assistant_tool_call(db::Connection& c, std::string_view call_id,
                                                              std::string_view run_id, std::string_view session_id,
                                                              std::string_view tool_name, const nlohmann::json& params,
                                                              ToolCallStatus status) {
  constexpr std::string_view prefix = "Failed to create tool call: ";
  records::AssistantToolCall call;
  call.id = std::string(call_id);
  call.run_id = std::string(run_id);
  call.session_id = std::string(session_id);
  call.tool_name = std::string(tool_name);
  call.params = params;
  call.status = status;
  call.started_at = now_ms();
  auto st = detail::prepare(c, kInsertToolCall, prefix);
  if (!st) return fail(std::move(st.error()));
  // Call "t1" of run "r1" is stored as "t1:r1", so another run may use "t1" again. The three nulls
  // are the result, the error and the completion time.
  st->bind_all(tool_call_key(call_id, run_id), call.run_id, call.session_id, call.tool_name,
               to_json_column(call.params), to_json_column(call.status), nullptr, nullptr, call.started_at, nullptr);
  if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  return call;
}

Result<records::AssistantToolCall> update_assistant_tool_call(db::Connection& c, std::string_view run_id,
                                                              std::string_view call_id, ToolCallStatus status,
                                                              const std::optional<nlohmann::json>& result,
                                                              const std::optional<std::string>& error) {
  constexpr std::string_view prefix = "Failed to update tool call: ";
  constexpr std::string_view load_prefix = "Failed to load updated tool call: ";
  // An absent result is bound as NULL and clears the stored one, and so does an absent error; a
  // caller that wants to keep either must pass it again.
  std::optional<std::string> result_json;
  if (result) result_json = to_json_column(*result);
  // Stays empty for an unfinished status; COALESCE in the update then keeps whatever completion
  // time the row has.
  std::optional<std::int64_t> completed_at;
  if (is_ending(status)) completed_at = now_ms();
  std::string key = tool_call_key(call_id, run_id);
  {
    auto st = detail::prepare(c, kUpdateToolCall, prefix);
    if (!st) return fail(std::move(st.error()));
    // Run id, key and bare call id fill the WHERE clause, in that order; the load below needs the
    // key a second time for its ordering.
    st->bind_all(to_json_column(status), result_json, error, completed_at, run_id, key, call_id);
    if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  }
  auto st = detail::prepare(c, kLoadToolCall, load_prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(run_id, key, call_id, key);
  auto more = st->step();
  if (!more) return fail(std::string(load_prefix) + more.error());
  // The update does not look at how many rows it changed, so an unknown call or run shows up here,
  // as a failed load.
  if (!*more) return fail(ErrorKind::Other, std::string(load_prefix) + std::string(detail::kNoRows));
  return map_tool_call_row(st->row());
}

// Works in two steps: collect the ids of the run's open calls, then fail them one by one in start
// order. The result holds just the calls this function changed. An error midway returns at once,
// and the calls already failed stay so unless the caller's transaction is rolled back.
Result<std::vector<records::AssistantToolCall>> fail_open_tool_calls(db::Connection& c, std::string_view run_id,
                                                                     std::string_view error) {
  // Stored ids, joined or bare, so the update can match them as they are. They are gathered first
  // because SQLite does not define whether a running SELECT sees rows changed under it.
  std::vector<std::string> keys;
  {
    constexpr std::string_view prefix = "Failed to list running tool calls: ";
    auto st = detail::prepare(c, kListOpen, prefix);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, run_id);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(std::string(prefix) + more.error());
      if (!*more) break;
      auto key = st->row().text(0);
      if (!key) return fail(std::string(prefix) + key.error());
      keys.push_back(std::move(*key));
    }
  }
  std::vector<records::AssistantToolCall> out;
  out.reserve(keys.size());
  constexpr std::string_view prefix = "Failed to update tool call: ";
  for (const auto& key : keys) {
    auto st = detail::prepare(c, kFailOpen, prefix);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(error, now_ms(), key);
    auto more = st->step();
    if (!more) return fail(std::string(prefix) + more.error());
    if (!*more) continue;  // ended between the listing and this update
    auto call = map_tool_call_row(st->row());
    if (!call) return fail(std::move(call.error()));
    out.push_back(std::move(*call));
    // Runs the statement on past its returned row. The mapping has to come first, since the row
    // belongs to the statement's current position.
    if (auto rest = st->execute(); !rest) return fail(std::string(prefix) + rest.error());
  }
  return out;
}

Result<std::vector<records::AssistantToolCall>> list_assistant_tool_calls(db::Connection& c,
                                                                          std::string_view session_id,
                                                                          const std::optional<std::string>& run_id) {
  constexpr std::string_view prefix = "Failed to list assistant tool calls: ";
  // The second parameter exists only in the query by run, hence the conditional bind below. That
  // query still tests the session, so a run of another session gives an empty list.
  auto st = detail::prepare(c, run_id ? kListByRun : kListBySession, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  if (run_id) st->bind(2, *run_id);
  return collect_rows<records::AssistantToolCall>(*st, prefix, "tool call row", map_tool_call_row);
}

Result<std::vector<records::AssistantToolCall>> list_tool_calls_by_ids(db::Connection& c,
                                                                       const std::vector<std::string>& session_ids,
                                                                       const std::vector<std::string>& call_ids) {
  constexpr std::string_view prefix = "Failed to list assistant tool calls by id: ";
  std::vector<records::AssistantToolCall> out;
  // With no call ids the query would hold empty parentheses after AND, which is not valid SQL.
  if (call_ids.empty() || session_ids.empty()) return out;
  // Takes the ids in pages: 2500 ids give 0 to 999, 1000 to 1999 and 2000 to 2499.
  for (std::size_t from = 0; from < call_ids.size(); from += kIdsPerQuery) {
    std::size_t to = std::min(call_ids.size(), from + kIdsPerQuery);
    // The ranges also catch other ids that start with "<id>:"; only exact ids are kept.
    const std::set<std::string_view> wanted(call_ids.begin() + from, call_ids.begin() + to);
    // A stored key is the call id itself (older rows) or the call id, ':' and the run id:
    // the keys from "<id>:" up to but excluding "<id>;" (';' follows ':').
    std::string sql =
        "SELECT id, run_id, session_id, tool_name, params_json, status, result_json, error, started_at, "
        "completed_at FROM assistant_tool_calls WHERE session_id IN (";
    // Only placeholders go into the text; the ids themselves are bound, so quotes in them need no
    // escaping.
    for (std::size_t i = 0; i < session_ids.size(); ++i) sql += i ? ", ?" : "?";
    sql += ") AND (";
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) sql += " OR ";
      // For "t1" the range runs from "t1:" to below "t1;". It catches "t1:r1" but not "t10:r1",
      // because '0' sorts before ':'.
      sql += "id = ? OR (id >= ? AND id < ?)";
    }
    sql += ") ORDER BY started_at ASC, rowid ASC";
    // The text changes with the number of ids, so a cached statement would rarely be used again.
    auto st = c.prepare_uncached(sql);
    if (!st) return fail(std::string(prefix) + st.error());
    // Parameters count from 1 and must follow the text: all session ids, then three values per
    // call id. Two sessions and two calls make 2 + 2 * 3 = 8.
    int n = 0;
    for (const auto& s : session_ids) st->bind(++n, s);
    for (std::size_t i = from; i < to; ++i) {
      st->bind(++n, call_ids[i]);
      st->bind(++n, call_ids[i] + ":");
      st->bind(++n, call_ids[i] + ";");
    }
    auto rows = collect_rows<records::AssistantToolCall>(*st, prefix, "tool call row", map_tool_call_row);
    if (!rows) return fail(std::move(rows.error()));
    // Drops what the range caught beyond the wanted ids: "t1:x:r1" also lies in the range of "t1".
    for (auto& call : *rows)
      if (wanted.contains(call.id)) out.push_back(std::move(call));
  }
  // Chunks come sorted on their own; keep one order across them (stable keeps each chunk's ties).
  if (call_ids.size() > kIdsPerQuery)
    vexa::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  return out;
}

}  // namespace vexa::assistant::repository
