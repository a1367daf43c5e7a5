/*
 * Stores sessions and the links from a child session to its parent, and counts messages along
 * those links. Each database function prepares a statement, binds values by position and puts its
 * own prefix before the database's error text. Most are a single statement; keeping the CLI total
 * reads before it writes, so it opens a transaction around both and reuses the load and update
 * functions. Choosing the main session touches no database and works on a list the caller has
 * loaded.
 */
#include "assistant/repository/sessions.hpp"

#include "assistant/records/columns.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/repository/write.hpp"
#include "db/transaction.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::repository {
namespace {

using records::to_json_column;

// The three session queries select the same columns in the same order because one mapper,
// map_session_row, reads them all; change the lists and the mapper together.
constexpr std::string_view kLoadSession = R"(
        SELECT id, kind, title, context_json, created_at, updated_at
        FROM assistant_sessions
        WHERE id = ?
        )";
// rowid breaks ties of updated_at: sessions touched in one millisecond keep their order.
constexpr std::string_view kListSessions = R"(
        SELECT id, kind, title, context_json, created_at, updated_at
        FROM assistant_sessions
        ORDER BY updated_at DESC, rowid DESC
        )";
// The inner NULL test matters: with a single NULL in the list, NOT IN is true for no row, and one
// task without a session would empty the whole result.
constexpr std::string_view kListNonTask = R"(
        SELECT id, kind, title, context_json, created_at, updated_at
        FROM assistant_sessions
        WHERE id NOT IN (
            SELECT session_id FROM workspace_tasks WHERE session_id IS NOT NULL
        )
        ORDER BY updated_at DESC, rowid DESC
        )";
constexpr std::string_view kInsertSession = R"(
        INSERT INTO assistant_sessions
            (id, kind, title, context_json, created_at, updated_at)
        VALUES (?, ?, ?, ?, ?, ?)
        )";
// Kind and creation time are not in the SET list, so an update leaves them as they were inserted.
constexpr std::string_view kUpdateSession = R"(
        UPDATE assistant_sessions
        SET title = ?, context_json = ?, updated_at = ?
        WHERE id = ?
        )";
constexpr std::string_view kDeleteSession = "DELETE FROM assistant_sessions WHERE id = ?";
constexpr std::string_view kTouch = "UPDATE assistant_sessions SET updated_at = ? WHERE id = ?";
constexpr std::string_view kParent = R"(
        SELECT parent_session_id
        FROM assistant_session_links
        WHERE child_session_id = ?
        )";
constexpr std::string_view kInsertLink = R"(
        INSERT INTO assistant_session_links
            (child_session_id, parent_session_id, kind, created_at)
        VALUES (?, ?, 'rotation', ?)
        )";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM assistant_messages WHERE session_id = ?";
// Starts from the bound id and adds parents step by step: links from C to B and B to A give C, B,
// A. UNION drops ids already found, which is what ends a cycle; UNION ALL would go round forever.
constexpr std::string_view kCountChain = R"(
            WITH RECURSIVE chain(session_id) AS (
                SELECT ?
                UNION
                SELECT l.parent_session_id
                FROM assistant_session_links l
                JOIN chain c ON l.child_session_id = c.session_id
            )
            SELECT COUNT(*)
            FROM assistant_messages
            WHERE session_id IN (SELECT session_id FROM chain)
            )";

// For queries without parameters only: nothing is bound between preparing and reading.
Result<std::vector<records::AssistantSession>> list_with(db::Connection& c, std::string_view sql,
                                                         std::string_view prefix) {
  auto st = detail::prepare(c, sql, prefix);
  if (!st) return fail(std::move(st.error()));
  return collect_rows<records::AssistantSession>(*st, prefix, "session row", map_session_row);
}

}  // namespace

Result<std::optional<records::AssistantSession>> load_assistant_session(db::Connection& c, std::string_view id) {
  constexpr std::string_view prefix = "Failed to load assistant session: ";
  auto st = detail::prepare(c, kLoadSession, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, id);
  return load_optional_row(*st, prefix, map_session_row);
}

Result<std::vector<records::AssistantSession>> list_assistant_sessions(db::Connection& c) {
  return list_with(c, kListSessions, "Failed to list assistant sessions: ");
}

Result<std::vector<records::AssistantSession>> list_non_task_assistant_sessions(db::Connection& c) {
  return list_with(c, kListNonTask, "Failed to list non-task assistant sessions: ");
}

Result<records::AssistantSession> insert_assistant_session(db::Connection& c, records::SessionKind kind,
                                                           std::optional<std::string> title,
                                                           records::SessionContext context) {
  constexpr std::string_view prefix = "Failed to create assistant session: ";
  records::AssistantSession s;
  s.id = new_uuid();
  s.kind = kind;
  s.title = std::move(title);
  s.context = std::move(context);
  // One clock reading serves both columns, so a new session starts with equal times.
  s.created_at = s.updated_at = now_ms();
  auto st = detail::prepare(c, kInsertSession, prefix);
  if (!st) return fail(std::move(st.error()));
  // The values follow the column order of kInsertSession. Title and context were moved into `s`,
  // so they must be read from there.
  st->bind_all(s.id, to_json_column(s.kind), s.title, to_json_column(s.context), s.created_at, s.updated_at);
  if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  return s;
}

// The result is built from the argument and not read back, so its kind and creation time are the
// caller's, although the statement writes neither. The time is the caller's too; nothing here
// advances it.
Result<records::AssistantSession> update_assistant_session(db::Connection& c,
                                                           const records::AssistantSession& session) {
  constexpr std::string_view prefix = "Failed to update assistant session: ";
  auto st = detail::prepare(c, kUpdateSession, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(session.title, to_json_column(session.context), session.updated_at, session.id);
  if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  records::AssistantSession copy = session;
  copy.context = clone_session_context(session.context);
  return copy;
}

// Load, test and update run inside one transaction, so the session tested is the one written back.
// Each early return leaves before the commit.
Status keep_cli_session_total(db::Connection& c, std::string_view id, const records::CliSessionTotal& total) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to keep the CLI session's token total: " + tx.error());
  auto stored = load_assistant_session(c, id);
  if (!stored) return fail(std::move(stored.error()));
  // A missing row or another CLI session counts as success without a write: a total for "s1" that
  // arrives when the row already names "s2" is dropped.
  if (!*stored || (*stored)->context.cli_session_id != total.session_id) return {};
  // A reference into the row just loaded: only the total changes, and the update writes the stored
  // title and time back as they were.
  auto& session = **stored;
  session.context.cli_session_total = total;
  if (auto updated = update_assistant_session(c, session); !updated) return fail(std::move(updated.error()));
  if (auto st = tx->commit(); !st) return fail("Failed to keep the CLI session's token total: " + st.error());
  return {};
}

// Takes the time from the caller, so a session can carry the same stamp as another row written
// with it.
Status touch_assistant_session_at(db::Connection& c, std::string_view id, std::int64_t now) {
  constexpr std::string_view prefix = "Failed to update assistant session timestamp: ";
  auto st = detail::prepare(c, kTouch, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(now, id);
  if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  return {};
}

Status touch_assistant_session(db::Connection& c, std::string_view id) {
  return touch_assistant_session_at(c, id, now_ms());
}

Result<std::optional<std::string>> load_parent_session_id(db::Connection& c, std::string_view child_id) {
  constexpr std::string_view prefix = "Failed to load assistant session parent: ";
  auto st = detail::prepare(c, kParent, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, child_id);
  // A column error gets the prefix here, inside the mapper, while a child without a link row gives
  // an empty optional and no error.
  return load_optional_row(*st, prefix, [prefix](const db::Row& row) -> Result<std::string> {
    auto id = row.text(0);
    if (!id) return fail(std::string(prefix) + id.error());
    return id;
  });
}

// Child first, then parent. Both are string views, so swapped arguments would compile and turn the
// link round.
Status insert_session_rotation_link(db::Connection& c, std::string_view child_id, std::string_view parent_id) {
  constexpr std::string_view prefix = "Failed to create assistant session rotation link: ";
  auto st = detail::prepare(c, kInsertLink, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(child_id, parent_id, now_ms());
  if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  return {};
}

Result<std::int64_t> count_session_chain_messages(db::Connection& c, std::string_view session_id,
                                                  bool include_ancestors) {
  constexpr std::string_view prefix = "Failed to count assistant messages: ";
  // Both queries take the session id as their only parameter, so the single bind below fits
  // either.
  auto st = detail::prepare(c, include_ancestors ? kCountChain : kCount, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  auto more = st->step();
  if (!more) return fail(std::string(prefix) + more.error());
  // COUNT without GROUP BY gives one row even when nothing matches, so a session without messages
  // yields 0 and does not end here.
  if (!*more) return fail(ErrorKind::Other, std::string(prefix) + std::string(detail::kNoRows));
  auto n = st->row().int64(0);
  if (!n) return fail(std::string(prefix) + n.error());
  return *n;
}

records::SessionContext clone_session_context(const records::SessionContext& context) { return context; }

// An id without a row is no error: the count is then 0, which lets the caller tell the cases
// apart.
Result<std::int64_t> delete_assistant_session(db::Connection& c, std::string_view id) {
  constexpr std::string_view prefix = "Failed to delete assistant session: ";
  auto st = detail::prepare(c, kDeleteSession, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, id);
  auto n = st->execute();
  if (!n) return fail(std::string(prefix) + n.error());
  return n;
}

std::optional<records::AssistantSession> find_workspace_main_session(
    const std::vector<records::AssistantSession>& sessions, std::string_view default_agent_id,
    std::string_view workspace_id) {
  const records::AssistantSession* best = nullptr;
  for (const auto& s : sessions) {
    if (s.context.automation_id != default_agent_id || s.context.workspace_id != workspace_id) continue;
    // The >= lets the later entry win a tie: times 5, 9, 9 pick the third. In a list ordered
    // newest first, as the list functions here return it, that is the earlier inserted of the two.
    if (!best || s.updated_at >= best->updated_at) best = &s;
  }
  if (!best) return std::nullopt;
  // `best` points into the caller's list, so the session is copied out.
  return *best;
}

}  // namespace vexa::assistant::repository
