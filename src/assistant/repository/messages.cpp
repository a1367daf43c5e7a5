/*
 * Stores, changes, deletes and pages the messages of assistant sessions. A message's created time
 * is never set below the newest one in its session, so the pair of created time and rowid gives a
 * stable order, and the lists, pages and cursors all rely on it. Small contents are bound in one
 * statement, while store_assistant_message_content writes large ones into room made beforehand. A
 * page is gathered newest first, from the cursor's session up through its ancestors, then turned
 * round so that the caller reads it from oldest to newest.
 */
#include "assistant/repository/messages.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "assistant/records/columns.hpp"
#include "assistant/repository/message_stream.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/repository/sessions.hpp"
#include "assistant/repository/tool_calls.hpp"
#include "assistant/repository/write.hpp"
#include "db/value_room.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::repository {
namespace {

using records::to_json_column;

constexpr std::string_view kInsertMessage = R"(
        INSERT INTO assistant_messages
            (id, session_id, role, content_json, provider_metadata_json, created_at)
        VALUES (?, ?, ?, ?, ?, ?)
        )";
// An aggregate without GROUP BY yields one row even for an empty session, with NULL as the
// maximum; the reader must accept NULL.
constexpr std::string_view kNewestCreated = R"(
        SELECT MAX(created_at) FROM assistant_messages WHERE session_id = ?
        )";
constexpr std::string_view kLoadMessage = R"(
        SELECT id, session_id, role, content_json, provider_metadata_json, created_at
        FROM assistant_messages
        WHERE id = ?
        )";
// Messages can share a created time, as store_assistant_message_row may raise one to equal
// another, so the rowid decides between them.
constexpr std::string_view kListMessages = R"(
        SELECT id, session_id, role, content_json, provider_metadata_json, created_at
        FROM assistant_messages
        WHERE session_id = ?
        ORDER BY created_at ASC, rowid ASC
        )";
constexpr std::string_view kListMessagesSince = R"(
        SELECT id, session_id, role, content_json, provider_metadata_json, created_at
        FROM assistant_messages
        WHERE session_id = ? AND created_at >= ?
        ORDER BY created_at ASC, rowid ASC
        )";
constexpr std::string_view kDeleteQueued = "DELETE FROM assistant_message_queue WHERE message_id = ?";
constexpr std::string_view kDeleteMessageRow = "DELETE FROM assistant_messages WHERE id = ?";
constexpr std::string_view kUpdateContent = R"(
        UPDATE assistant_messages
        SET content_json = ?
        WHERE id = ?
        )";
// (created_at, rowid) is the order of the index on (session_id, created_at), whose entries
// end in the rowid: the page is a backwards range scan of it, without a sort.
constexpr std::string_view kPageFirst = R"(
        SELECT id, session_id, role, content_json, provider_metadata_json, created_at
        FROM assistant_messages
        WHERE session_id = ?
        ORDER BY created_at DESC, rowid DESC
        LIMIT ?
        )";
// The pair is compared from left to right. With a cursor at time 1000 and rowid 7, a row at 999
// qualifies whatever its rowid, one at 1000 only with a rowid below 7. If the cursor's message is
// gone, the subquery gives NULL and COALESCE puts the largest rowid in its place.
constexpr std::string_view kPageBefore = R"(
        SELECT id, session_id, role, content_json, provider_metadata_json, created_at
        FROM assistant_messages
        WHERE session_id = ?
          AND (created_at, rowid) < (?, COALESCE((SELECT rowid FROM assistant_messages WHERE id = ?),
                                               9223372036854775807))
        ORDER BY created_at DESC, rowid DESC
        LIMIT ?
        )";

// Adds ids in the order they first appear. `seen` is shared between calls, so a tool use in one
// message and its result in another yield a single id.
void collect_tool_ids(const records::AssistantMessage& m, std::vector<std::string>& ids,
                      std::set<std::string, std::less<>>& seen) {
  for (const auto& part : m.content) {
    const std::string* id = nullptr;
    if (auto* u = std::get_if<records::ToolUsePart>(&part)) id = &u->tool_call_id;
    else if (auto* r = std::get_if<records::ToolResultPart>(&part)) id = &r->tool_call_id;
    if (id && seen.insert(*id).second) ids.push_back(*id);
  }
}

}  // namespace

// Call this inside a write transaction: otherwise another writer could add a message between
// reading the newest time and the insert. `m` is changed when its time is raised, so the caller's
// copy agrees with the row. It does not touch the session; callers do that.
Status store_assistant_message_row(db::Connection& c, records::AssistantMessage& m) {
  constexpr std::string_view prefix = "Failed to create assistant message: ";
  {
    auto newest = detail::prepare(c, kNewestCreated, prefix);
    if (!newest) return fail(std::move(newest.error()));
    newest->bind(1, m.session_id);
    auto more = newest->step();
    if (!more) return fail(std::string(prefix) + more.error());
    if (*more) {
      auto at = newest->row().optional_int64(0);
      if (!at) return fail(std::string(prefix) + at.error());
      // A clock that steps back must not sort a new message before older ones. If the newest is at
      // 5000 and the clock says 4990, the message is stored at 5000 and its rowid breaks the tie.
      // An empty session leaves the time as it is.
      if (*at) m.created_at = std::max(m.created_at, **at);
    }
  }
  auto st = detail::prepare(c, kInsertMessage, prefix);
  if (!st) return fail(std::move(st.error()));
  std::optional<std::string> metadata;
  if (m.provider_metadata) metadata = to_json_column(*m.provider_metadata);
  st->bind_all(m.id, m.session_id, to_json_column(m.role), to_json_column(m.content), metadata, m.created_at);
  if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  return {};
}

Result<records::AssistantMessage> insert_assistant_message(db::Connection& c, std::string_view session_id,
                                                           records::MessageRole role,
                                                           std::vector<records::ContentPart> content,
                                                           std::optional<nlohmann::json> provider_metadata) {
  constexpr std::string_view prefix = "Failed to create assistant message: ";
  records::AssistantMessage m;
  m.id = new_uuid();
  m.session_id = std::string(session_id);
  m.role = role;
  m.content = std::move(content);
  // Taken before the transaction starts, so it can be stale after a wait for the write lock;
  // store_assistant_message_row raises it if a newer message got in meanwhile.
  m.created_at = now_ms();
  m.provider_metadata = std::move(provider_metadata);
  return detail::in_write_transaction(c, prefix, prefix, [&]() -> Result<records::AssistantMessage> {
    if (auto st = store_assistant_message_row(c, m); !st) return fail(std::move(st.error()));
    if (auto t = touch_assistant_session(c, m.session_id); !t) return fail(std::move(t.error()));
    // The move must be explicit: `m` is captured from the enclosing function, so a plain return
    // would copy the whole content.
    return std::move(m);
  });
}

Result<std::optional<records::AssistantMessage>> load_assistant_message(db::Connection& c, std::string_view id) {
  constexpr std::string_view prefix = "Failed to load assistant message: ";
  auto st = detail::prepare(c, kLoadMessage, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, id);
  return load_optional_row(*st, prefix, map_message_row);
}

Result<std::vector<records::AssistantMessage>> list_assistant_messages(db::Connection& c, std::string_view session_id) {
  constexpr std::string_view prefix = "Failed to load assistant messages: ";
  auto st = detail::prepare(c, kListMessages, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  return collect_rows<records::AssistantMessage>(*st, prefix, "message row", map_message_row);
}

Result<std::vector<records::AssistantMessage>> list_assistant_messages_since(db::Connection& c,
                                                                             std::string_view session_id,
                                                                             std::int64_t created_at) {
  constexpr std::string_view prefix = "Failed to load assistant messages: ";
  auto st = detail::prepare(c, kListMessagesSince, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(session_id, created_at);
  return collect_rows<records::AssistantMessage>(*st, prefix, "message row", map_message_row);
}

// Both deletes share one transaction, so a failure in the second also keeps the queue entry. The
// number of deleted rows is not checked: an unknown id, or a message that was never queued, counts
// as success.
Status delete_assistant_message(db::Connection& c, std::string_view id) {
  return detail::in_write_transaction(
      c,
      "Failed to start message delete transaction: ", "Failed to commit message delete transaction: ", [&]() -> Status {
        // The queue entry goes first, so at no step does an entry point to a message that is
        // already deleted.
        for (auto [sql, prefix] :
             {std::pair{kDeleteQueued, std::string_view("Failed to delete queued assistant message: ")},
              std::pair{kDeleteMessageRow, std::string_view("Failed to delete assistant message: ")}}) {
          auto st = detail::prepare(c, sql, prefix);
          if (!st) return fail(std::move(st.error()));
          st->bind(1, id);
          if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
        }
        return {};
      });
}

namespace {

// Stores the content, whose JSON is `size` bytes, as the message's: room of that size first,
// then the JSON written into it, in the caller's transaction. The JSON is made again after
// the room: held across it, a long reply would be held three times over (the reply, its
// JSON, SQLite's copy of the row).
Status store_in_room(db::Connection& c, std::string_view id, const std::vector<records::ContentPart>& content,
                     std::size_t size) {
  constexpr std::string_view prefix = "Failed to update message content: ";
  auto rowid = make_content_room(c, id, size);
  if (!rowid) return fail(std::move(rowid.error()));
  std::string json = to_json_column(content);
  const std::string_view pieces[] = {json};
  // The room was sized from an earlier serialisation, and the new JSON must fill it exactly. A
  // different length writes nothing and ends in the error below, which makes the caller's
  // transaction fail instead of committing the blank room.
  auto wrote = json.size() == size
                   ? db::write_into_value(c, {"assistant_messages", "content_json", *rowid}, size, 0, pieces)
                   : Result<bool>(false);
  if (!wrote) return fail(std::string(prefix) + wrote.error());
  if (!*wrote) return fail(ErrorKind::Other, std::string(prefix) + "the stored content changed while it was written");
  return {};
}

}  // namespace

// Binds the JSON in one piece whatever its size and reads the message back for the caller. An
// unknown id passes the update unnoticed and is reported by the load, under the load's prefix.
Result<records::AssistantMessage> update_assistant_message_content(db::Connection& c, std::string_view id,
                                                                   const std::vector<records::ContentPart>& content) {
  constexpr std::string_view prefix = "Failed to update message content: ";
  constexpr std::string_view load_prefix = "Failed to load updated message: ";
  {
    auto st = detail::prepare(c, kUpdateContent, prefix);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(to_json_column(content), id);
    if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  }
  auto st = detail::prepare(c, kLoadMessage, load_prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, id);
  auto more = st->step();
  if (!more) return fail(std::string(load_prefix) + more.error());
  if (!*more) return fail(ErrorKind::Other, std::string(load_prefix) + std::string(detail::kNoRows));
  return map_message_row(st->row());
}

// From kInRoomFrom on, 1048576 bytes of JSON, the content goes into room made for it within a
// transaction; one byte less and a single UPDATE does it. An unknown id is an error on both paths.
Status store_assistant_message_content(db::Connection& c, std::string_view id,
                                       const std::vector<records::ContentPart>& content) {
  constexpr std::string_view prefix = "Failed to update message content: ";
  std::string json = to_json_column(content);
  if (json.size() >= kInRoomFrom) {
    std::size_t size = json.size();
    // Only the size is needed from here on. Swapping with an empty string releases the buffer,
    // whereas clear() would keep its capacity during the write.
    std::string().swap(json);
    return detail::in_write_transaction(
        c, "Failed to start message content transaction: ", "Failed to commit message content transaction: ",
        [&]() -> Status { return store_in_room(c, id, content, size); });
  }
  auto st = detail::prepare(c, kUpdateContent, prefix);
  if (!st) return fail(std::move(st.error()));
  // The statement borrows the JSON instead of copying it, so `json` must stay unchanged until the
  // statement has run. It is declared before `st` and therefore outlives it.
  st->bind_borrowed(1, json).bind(2, id);
  auto changed = st->execute();
  if (!changed) return fail(std::string(prefix) + changed.error());
  if (*changed == 0) return fail(ErrorKind::Other, std::string(prefix) + std::string(detail::kNoRows));
  return {};
}

// The very text that load_message_page_rows prepares when it has a cursor, so whoever examines it
// sees the real query. The view refers to a constant and stays valid.
std::string_view message_page_before_sql() { return kPageBefore; }

// Gives up to `limit` rows, newest first. A row whose message cannot be read still takes a place
// in the result, with no message but with its id, session and time, so that counting and cursors
// do not depend on readable content.
Result<std::vector<MessagePageRow>> load_message_page_rows(db::Connection& c, std::string_view session_id,
                                                           const std::optional<records::AssistantMessageCursor>& before,
                                                           std::uint32_t limit) {
  constexpr std::string_view prefix = "Failed to load assistant message page: ";
  // The cursor names its message; its rowid places it among messages of the same
  // millisecond. A message deleted since then leaves all of that millisecond in the page.
  auto st = detail::prepare(c, before ? kPageBefore : kPageFirst, prefix);
  if (!st) return fail(std::move(st.error()));
  if (before) st->bind_all(session_id, before->created_at, before->message_id, static_cast<std::int64_t>(limit));
  else st->bind_all(session_id, static_cast<std::int64_t>(limit));
  std::vector<MessagePageRow> out;
  // The cap keeps a huge limit from allocating memory up front for rows that may not exist; beyond
  // 1024 the vector grows as needed.
  out.reserve(std::min<std::uint32_t>(limit, 1024));
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::string(prefix) + more.error());
    if (!*more) return out;
    auto row = st->row();
    MessagePageRow& r = out.emplace_back();
    auto& m = r.message.emplace();
    if (auto mapped = map_message_row_into(row, m); mapped) {
      r.created_at = m.created_at;
    } else {
      // The row's place still counts: keep what the cursor needs.
      r.message.reset();
      records::warn_skipped_row("message row", mapped.error().text);
      auto id = row.text("id");
      auto sid = row.text("session_id");
      auto at = row.int64("created_at");
      // Without its id, session or time a row cannot serve as a cursor, so here the whole page
      // fails instead of skipping the row.
      if (!id || !sid || !at) return fail(std::string(prefix) + (!id ? id.error() : !sid ? sid.error() : at.error()));
      r.fallback_id = std::move(*id);
      r.fallback_session_id = std::move(*sid);
      r.created_at = *at;
    }
  }
}

// Fills one page across the session chain. Say the limit is 50, the session has 30 messages and
// its parent 100: the first round asks for 51 and gets 30, the second asks for 21, gets 21 and
// keeps 20. The page then has more, and its cursor names the oldest kept row in the parent.
Result<records::MessagePage> load_session_messages_page(db::Connection& c,
                                                        const records::LoadSessionMessagesPageRequest& request) {
  std::uint32_t remaining = records::page_limit(request);
  // The cursor may lie in an ancestor that an earlier page reached, so the walk resumes there and
  // not at the requested session.
  std::string current = request.before ? request.before->session_id : request.session_id;
  std::optional<records::AssistantMessageCursor> cursor = request.before;
  bool cursor_applies = request.before.has_value();
  bool has_more = false;
  std::optional<records::AssistantMessageCursor> next;
  std::vector<std::vector<records::AssistantMessage>> batches;
  std::vector<std::string> walked;
  for (;;) {
    // Sessions without rows are recorded too; the list limits the tool call lookup below to the
    // sessions this page visited.
    walked.push_back(current);
    bool use_cursor = cursor_applies && cursor->session_id == current;
    // One row beyond the need tells whether older messages exist without another query; it is cut
    // off again below.
    auto rows = load_message_page_rows(c, current, use_cursor ? cursor : std::nullopt, remaining + 1);
    if (!rows) return fail(std::move(rows.error()));
    if (rows->size() > remaining) {
      rows->resize(remaining);
      has_more = true;
    }
    if (!rows->empty()) {
      const auto& oldest = rows->back();
      // Taken before the messages are moved out of the rows, as the oldest row's id and session
      // are read from it here. Unreadable rows count as well, so the next page starts beyond them
      // instead of meeting them again.
      next = records::AssistantMessageCursor{oldest.session_id(), oldest.created_at, oldest.id()};
      remaining -= static_cast<std::uint32_t>(rows->size());
      std::vector<records::AssistantMessage> batch;
      batch.reserve(rows->size());
      for (auto it = rows->rbegin(); it != rows->rend(); ++it)
        if (it->message) batch.push_back(std::move(*it->message));
      batches.push_back(std::move(batch));
    }
    if (has_more || !request.include_ancestors) break;
    auto parent = load_parent_session_id(c, current);
    if (!parent) return fail(std::move(parent.error()));
    // The page is exactly full at the end of a session. Having a parent is enough to report more;
    // the parent's messages are not looked at. The cursor still names this session, so the next
    // call finds nothing older in it and moves on to the parent.
    if (remaining == 0) {
      has_more = parent->has_value();
      break;
    }
    if (!*parent) break;
    current = std::move(**parent);
    // From the second round on a session is read from its newest message, as the cursor's place
    // has meaning only in its own session.
    cursor_applies = false;
  }

  records::MessagePage page;
  // Batches were gathered from the child upwards, each already oldest first; going through them
  // backwards puts the ancestors' messages before the child's.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it)
    for (auto& m : *it) page.messages.push_back(std::move(m));
  page.has_more = has_more;
  if (has_more && next) page.next_cursor = next;

  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : page.messages) collect_tool_ids(m, ids, seen);
  // A page without tool parts needs no lookup, and its list of tool calls stays empty.
  if (!ids.empty()) {
    auto calls = list_tool_calls_by_ids(c, walked, ids);
    if (!calls) return fail(std::move(calls.error()));
    page.tool_calls = std::move(*calls);
  }
  // Counts from the requested session, not from the cursor's, so the total does not shrink as the
  // caller pages back into the ancestors.
  auto total = count_session_chain_messages(c, request.session_id, request.include_ancestors);
  if (!total) return fail(std::move(total.error()));
  // Clamped before narrowing: a plain cast would wrap, turning 4294967296 into 0.
  page.total_count =
      static_cast<std::uint32_t>(std::min<std::int64_t>(*total, std::numeric_limits<std::uint32_t>::max()));
  return page;
}

}  // namespace vexa::assistant::repository
