/*
 * Keeps the queue of user messages that wait for an agent run and moves them between pending and
 * delivered. A message is stored and then either starts a run at once or gets a pending row; a
 * follow-up run later takes the pending rows of its session and stamps them with its id. Editing
 * and deleting work only while the row is still pending. The shared state is the status column of
 * assistant_message_queue: each change checks it inside the transaction that acts on it, so a
 * delivery and an edit cannot both win. Message text stays in assistant_messages and is joined in
 * when needed.
 */
#include "assistant/repository/queue.hpp"

#include "assistant/records/columns.hpp"
#include "assistant/records/content_column.hpp"
#include "assistant/repository/messages.hpp"
#include "assistant/repository/sessions.hpp"
#include "assistant/repository/write.hpp"
#include "db/transaction.hpp"
#include "util/time.hpp"

namespace vexa::assistant::repository {
namespace {

// Queue order is queued_at, then rowid, so two messages queued in the same millisecond come out in
// insertion order. The inner join drops a queue row whose message no longer exists.
constexpr std::string_view kPending = R"(
        SELECT m.id, m.session_id, m.role, m.content_json, m.provider_metadata_json, m.created_at,
               q.connection_id
        FROM assistant_message_queue q
        JOIN assistant_messages m ON m.id = q.message_id
        WHERE q.session_id = ? AND q.status = 'pending'
        ORDER BY q.queued_at ASC, q.rowid ASC
        )";
constexpr std::string_view kDelivered = R"(
        SELECT m.id, m.session_id, m.role, m.content_json, m.provider_metadata_json, m.created_at,
               q.connection_id
        FROM assistant_message_queue q
        JOIN assistant_messages m ON m.id = q.message_id
        WHERE q.session_id = ?
          AND q.status = 'delivered'
          AND q.delivered_run_id = ?
        ORDER BY q.queued_at ASC, q.rowid ASC
        )";
// Same filter and order as kPending but without the join, so it reads the queue table alone and
// does not parse any content.
constexpr std::string_view kPendingIds = R"(
        SELECT message_id
        FROM assistant_message_queue
        WHERE session_id = ? AND status = 'pending'
        ORDER BY queued_at ASC, rowid ASC
        )";
// The status test in the WHERE clause makes this a one-way step: a row already delivered matches
// nothing, keeps its first run id and time, and gives a change count of 0. The callers rely on
// that count.
constexpr std::string_view kMark = R"(
            UPDATE assistant_message_queue
            SET status = 'delivered',
                delivered_run_id = ?,
                delivered_at = ?
            WHERE session_id = ?
              AND message_id = ?
              AND status = 'pending'
            )";
constexpr std::string_view kQueue = R"(
            INSERT INTO assistant_message_queue
                (message_id, session_id, connection_id, status, queued_at, delivered_run_id, delivered_at)
            VALUES (?, ?, ?, 'pending', ?, NULL, NULL)
            )";
// One row per session, the one that has waited longest first. With session A queued at 100 and 300
// and session B at 200, the minimums are 100 and 200, so A comes before B.
constexpr std::string_view kPendingSessions = R"(
        SELECT session_id
        FROM assistant_message_queue
        WHERE status = 'pending'
        GROUP BY session_id
        ORDER BY MIN(queued_at) ASC
        )";
// The aliases are the names read_queued looks the columns up by, so both must change together.
// There is no status filter: the caller gets delivered rows too and decides.
constexpr std::string_view kReadQueued = R"(
        SELECT q.status AS status, m.created_at AS created_at, m.content_json AS content_json
        FROM assistant_message_queue q
        JOIN assistant_messages m ON m.id = q.message_id
        WHERE q.message_id = ? AND q.session_id = ?
        )";
// Only the content changes. The created time and the queue row stay as they are, so an edited
// message keeps its place in the transcript and in the queue.
constexpr std::string_view kUpdateQueuedContent =
    "UPDATE assistant_messages SET content_json = ? WHERE id = ? AND session_id = ?";
constexpr std::string_view kDeletePendingRow =
    "DELETE FROM assistant_message_queue WHERE message_id = ? AND session_id = ? AND status = 'pending'";
constexpr std::string_view kDeleteMessage = "DELETE FROM assistant_messages WHERE id = ?";

// Also given when the session has no queue row at all for the message, for example an unknown id
// or one of another session. The same holds for kRemoveRefused.
constexpr std::string_view kEditRefused =
    "This message was already picked up by the agent and can no longer be edited.";
constexpr std::string_view kRemoveRefused =
    "This message was already picked up by the agent and can no longer be removed.";

constexpr std::string_view kAnyPending =
    "SELECT EXISTS (SELECT 1 FROM assistant_message_queue WHERE session_id = ? AND status = 'pending')";

// Shared by the pending and the delivered list. `run_id` must be given exactly when `sql` has a
// second placeholder, which is the case for kDelivered and not for kPending.
Result<std::vector<QueuedAssistantMessage>> list_queued(db::Connection& c, std::string_view sql,
                                                        std::string_view prefix, std::string_view session_id,
                                                        std::optional<std::string_view> run_id) {
  auto st = detail::prepare(c, sql, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  if (run_id) st->bind(2, *run_id);
  return collect_rows<QueuedAssistantMessage>(*st, prefix, "queued message row", map_queued_message_row);
}

Result<bool> any_pending(db::Connection& c, std::string_view session_id) {
  constexpr std::string_view prefix = "Failed to list pending queued messages: ";
  auto st = detail::prepare(c, kAnyPending, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  auto more = st->step();
  if (!more) return fail(std::string(prefix) + more.error());
  // SELECT EXISTS yields one row holding 0 or 1 whether or not anything matches, so the row is
  // read without testing what step() returned.
  auto n = st->row().int64(0);
  if (!n) return fail(std::string(prefix) + n.error());
  return *n != 0;
}

// The status is kept as the stored text, and the content is already parsed so that an edit can
// carry parts of it over.
struct QueuedRow {
  std::string status;
  std::int64_t created_at = 0;
  std::vector<records::ContentPart> content;
};

// None when the session has no queue entry for the message.
Result<std::optional<QueuedRow>> read_queued(db::Connection& c, std::string_view session_id,
                                             std::string_view message_id) {
  constexpr std::string_view prefix = "Failed to read queued assistant message: ";
  auto st = detail::prepare(c, kReadQueued, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(message_id, session_id);
  return load_optional_row(*st, prefix, [prefix](const db::Row& row) -> Result<QueuedRow> {
    QueuedRow out;
    auto status = row.text("status");
    if (!status) return fail(std::string(prefix) + status.error());
    auto created_at = row.int64("created_at");
    if (!created_at) return fail(std::string(prefix) + created_at.error());
    auto content_json = row.text("content_json");
    if (!content_json) return fail(std::string(prefix) + content_json.error());
    auto content = records::parse_content_column(*content_json);
    if (!content) return fail(std::move(content.error()));
    return QueuedRow{std::move(*status), *created_at, std::move(*content)};
  });
}

}  // namespace

Result<std::vector<QueuedAssistantMessage>> list_pending_queued_messages(db::Connection& c,
                                                                         std::string_view session_id) {
  return list_queued(c, kPending, "Failed to list pending queued messages: ", session_id, std::nullopt);
}

Result<std::vector<QueuedAssistantMessage>> list_delivered_queued_messages(db::Connection& c,
                                                                           std::string_view session_id,
                                                                           std::string_view run_id) {
  return list_queued(c, kDelivered, "Failed to list delivered queued messages: ", session_id, run_id);
}

// Runs a statement the caller has prepared and bound, and needs a column named message_id in its
// result. Errors come back without a prefix; the caller adds its own. A failure midway drops the
// ids read so far.
Result<std::vector<std::string>> collect_message_ids_from_rows(db::Statement& st) {
  std::vector<std::string> ids;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return ids;
    auto id = st.row().text("message_id");
    if (!id) return fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
}

Result<std::vector<std::string>> list_pending_queued_message_ids(db::Connection& c, std::string_view session_id) {
  constexpr std::string_view prefix = "Failed to list pending queued message ids: ";
  auto st = detail::prepare(c, kPendingIds, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  auto ids = collect_message_ids_from_rows(*st);
  if (!ids) return fail(std::string(prefix) + ids.error());
  return ids;
}

// Gives back only the ids this call moved from pending to delivered, in the order passed in. An id
// that is unknown, belongs to another session or was already delivered is left out without an
// error, and an id passed twice is reported once because its second update changes no row.
Result<std::vector<std::string>> mark_queued_messages_delivered(db::Connection& c, std::string_view session_id,
                                                                std::string_view run_id,
                                                                const std::vector<std::string>& message_ids) {
  std::vector<std::string> marked;
  if (message_ids.empty()) return marked;
  // Read once, so all rows of the batch carry the same delivered_at.
  std::int64_t now = now_ms();
  return detail::in_write_transaction(
      c, "Failed to start queue delivery transaction: ", "Failed to commit queue delivery transaction: ",
      [&]() -> Result<std::vector<std::string>> {
        constexpr std::string_view prefix = "Failed to mark queued message delivered: ";
        for (const auto& id : message_ids) {
          auto st = detail::prepare(c, kMark, prefix);
          if (!st) return fail(std::move(st.error()));
          st->bind_all(run_id, now, session_id, id);
          auto changed = st->execute();
          if (!changed) return fail(std::string(prefix) + changed.error());
          if (*changed > 0) marked.push_back(id);
        }
        // `marked` is captured by reference, so without the move the return would copy the vector.
        return std::move(marked);
      });
}

// Like mark_queued_messages_delivered, but for messages whose content was already handed over: a
// row is marked only if the stored content still equals what was sent. If "a" was sent and the
// message was edited to "b" meanwhile, the row stays pending and "b" can still be delivered later.
Result<std::vector<std::string>> mark_sent_queued_messages_delivered(
    db::Connection& c, std::string_view session_id, std::string_view run_id,
    const std::vector<records::AssistantMessage>& sent) {
  std::vector<std::string> marked;
  if (sent.empty()) return marked;
  std::int64_t now = now_ms();
  return detail::in_write_transaction(
      c, "Failed to start queue delivery transaction: ", "Failed to commit queue delivery transaction: ",
      [&]() -> Result<std::vector<std::string>> {
        constexpr std::string_view prefix = "Failed to mark queued message delivered: ";
        for (const auto& m : sent) {
          // Both sides through the one writer, so only a changed content differs.
          auto stored = load_assistant_message(c, m.id);
          if (!stored) return fail(std::string(prefix) + stored.error());
          // A message deleted since it was sent is skipped in the same way as an edited one. The
          // comparison and the update share one write transaction, so an edit cannot fall between
          // them.
          if (!*stored || records::to_json_column((*stored)->content) != records::to_json_column(m.content)) continue;
          auto st = detail::prepare(c, kMark, prefix);
          if (!st) return fail(std::move(st.error()));
          st->bind_all(run_id, now, session_id, m.id);
          auto changed = st->execute();
          if (!changed) return fail(std::string(prefix) + changed.error());
          if (*changed > 0) marked.push_back(m.id);
        }
        return std::move(marked);
      });
}

std::vector<std::string> collect_queued_message_ids(const std::vector<QueuedAssistantMessage>& queued) {
  std::vector<std::string> ids;
  ids.reserve(queued.size());
  for (const auto& q : queued) ids.push_back(q.message.id);
  return ids;
}

// Takes the list by value and moves the messages out, dropping the rest of each queue entry. A
// caller that also needs the ids should collect them before moving its list in here.
std::vector<records::AssistantMessage> queued_messages_to_messages(std::vector<QueuedAssistantMessage> queued) {
  std::vector<records::AssistantMessage> out;
  out.reserve(queued.size());
  for (auto& q : queued) out.push_back(std::move(q.message));
  return out;
}

// Stores the message and settles what happens to it in one transaction. With an active run it is
// queued; with no run but older pending messages it is queued and followup_due is set; with
// neither and no `run_if_idle` it is queued and held is set; otherwise it gets no queue row and
// new_run holds the run started for it.
Result<StoredUserMessage> store_user_message(db::Connection& c, records::AssistantMessage m,
                                             std::string_view connection_id, const std::optional<NewRun>& run_if_idle) {
  return detail::in_write_transaction(
      c, "Failed to start assistant message transaction: ", "Failed to commit assistant message transaction: ",
      [&]() -> Result<StoredUserMessage> {
        StoredUserMessage out{m, std::nullopt, std::nullopt, false};
        auto active = load_active_assistant_run(c, m.session_id);
        if (!active) return fail(std::move(active.error()));
        out.active_run = std::move(*active);
        bool waits = out.active_run.has_value();
        // Must come before the queue insert below, or the new message would count itself as
        // pending and followup_due would be set for it alone.
        if (!waits) {
          auto pending = any_pending(c, m.session_id);
          if (!pending) return fail(std::move(pending.error()));
          waits = out.followup_due = *pending;
        }
        if (!waits && !run_if_idle) waits = out.held = true;
        if (auto st = store_assistant_message_row(c, m); !st) return fail(std::move(st.error()));
        // `out.message` was copied before the store, which may raise the created time. If `m` says
        // 900 and the session's newest message is at 1000, the row is stored at 1000, and the
        // result, queued_at and the session's touch all use 1000.
        out.message.created_at = m.created_at;
        if (waits) {
          constexpr std::string_view prefix = "Failed to queue assistant message: ";
          auto st = detail::prepare(c, kQueue, prefix);
          if (!st) return fail(std::move(st.error()));
          st->bind_all(m.id, m.session_id, connection_id, m.created_at);
          if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
        }
        if (auto t = touch_assistant_session_at(c, m.session_id, m.created_at); !t) return fail(std::move(t.error()));
        // Not waiting implies that `run_if_idle` has a value, since its absence set `waits` above;
        // the dereference depends on that.
        if (!waits) {
          auto run = insert_assistant_run(c, *run_if_idle);
          if (!run) return fail(std::move(run.error()));
          out.new_run = std::move(*run);
        }
        return out;
      });
}

// Starts one run for everything pending in the session. `pick` sees only the oldest message and
// decides the run from it, yet all pending messages are marked as delivered to that run. An empty
// optional means there was nothing to start: a run is already active or no message waits.
Result<std::optional<FollowupRun>> start_followup_run_for_pending(
    db::Connection& c, std::string_view session_id,
    const std::function<Result<NewRun>(const QueuedAssistantMessage& oldest)>& pick) {
  constexpr std::string_view prefix = "Failed to create assistant run: ";
  // The check for an active run, the insert and the marking share this transaction, so two callers
  // cannot both find the session idle. `pick` runs inside it too and holds it open for as long as
  // it takes.
  return detail::in_write_transaction(c, prefix, prefix, [&]() -> Result<std::optional<FollowupRun>> {
    auto busy = count_active_assistant_runs(c, session_id);
    if (!busy) return fail(std::move(busy.error()));
    if (*busy) return std::optional<FollowupRun>();
    auto pending = list_pending_queued_messages(c, session_id);
    if (!pending) return fail(std::move(pending.error()));
    if (pending->empty()) return std::optional<FollowupRun>();
    auto chosen = pick(pending->front());
    if (!chosen) return fail(std::move(chosen.error()));
    auto run = insert_assistant_run(c, *chosen);
    if (!run) return fail(std::move(run.error()));
    // The run has to be inserted first because its id is written into each queue row. This call
    // enters in_write_transaction again from within the outer one, so that helper has to support
    // nesting.
    auto marked = mark_queued_messages_delivered(c, session_id, run->id, collect_queued_message_ids(*pending));
    if (!marked) return fail(std::move(marked.error()));
    return std::optional<FollowupRun>(FollowupRun{std::move(*run), std::move(*marked)});
  });
}

Result<std::vector<std::string>> list_sessions_with_pending_messages(db::Connection& c) {
  constexpr std::string_view prefix = "Failed to list sessions with queued messages: ";
  auto st = detail::prepare(c, kPendingSessions, prefix);
  if (!st) return fail(std::move(st.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::string(prefix) + more.error());
    if (!*more) return ids;
    auto id = st->row().text(0);
    if (!id) return fail(std::string(prefix) + id.error());
    ids.push_back(std::move(*id));
  }
}

// Replaces the text of a message that is still pending. The status is read in the same transaction
// as the update, and the returned message is put together from the arguments and the row read, not
// loaded again.
Result<records::AssistantMessage> edit_queued_message(db::Connection& c, std::string_view session_id,
                                                      std::string_view message_id, std::string text) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start queued message edit transaction: " + tx.error());
  auto row = read_queued(c, session_id, message_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row || (*row)->status != "pending") return fail(ErrorKind::Other, std::string(kEditRefused));

  records::AssistantMessage m;
  m.id = std::string(message_id);
  m.session_id = std::string(session_id);
  m.role = records::MessageRole::User;
  m.created_at = (*row)->created_at;
  // The new text becomes the first part and the images follow in their old order: text, image A,
  // text, image B edited to "hi" becomes "hi", image A, image B. Parts of other kinds are dropped.
  m.content.push_back(records::TextPart{std::move(text)});
  // The new text replaces the text; the attached images stay with the message.
  for (auto& part : (*row)->content)
    if (std::holds_alternative<records::ImagePart>(part)) m.content.push_back(std::move(part));

  constexpr std::string_view update_failed = "Failed to update queued assistant message: ";
  auto up = detail::prepare(c, kUpdateQueuedContent, update_failed);
  if (!up) return fail(std::move(up.error()));
  up->bind_all(records::to_json_column(m.content), message_id, session_id);
  if (auto done = up->execute(); !done) return fail(std::string(update_failed) + done.error());
  if (auto done = tx->commit(); !done) return fail("Failed to commit queued message edit transaction: " + done.error());
  return m;
}

// Removes the queue row and then the message, both or neither. The first delete doubles as the
// permission check: it matches only a pending row of this session, and when it removes nothing the
// function returns before the message is touched.
Status delete_queued_message(db::Connection& c, std::string_view session_id, std::string_view message_id) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start queued message delete transaction: " + tx.error());
  {
    constexpr std::string_view prefix = "Failed to delete queued assistant message: ";
    auto st = detail::prepare(c, kDeletePendingRow, prefix);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(message_id, session_id);
    auto n = st->execute();
    if (!n) return fail(std::string(prefix) + n.error());
    if (*n == 0) return fail(ErrorKind::Other, std::string(kRemoveRefused));
  }
  {
    constexpr std::string_view prefix = "Failed to delete assistant message: ";
    // This statement filters by id alone; that the message belongs to the session was established
    // by the queue row deleted just before, so the two steps must keep their order.
    auto st = detail::prepare(c, kDeleteMessage, prefix);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, message_id);
    if (auto n = st->execute(); !n) return fail(std::string(prefix) + n.error());
  }
  if (auto done = tx->commit(); !done)
    return fail("Failed to commit queued message delete transaction: " + done.error());
  return {};
}

}  // namespace vexa::assistant::repository
