// Editing and withdrawing a message while it still waits in the queue. The pending test
// and the change share one transaction, so a message a run has taken is never changed.
#include "assistant/records/columns.hpp"
#include "assistant/records/message.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"
#include "commands/assistant_runs.hpp"
#include "db/transaction.hpp"
#include "lib/command_args.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;

constexpr std::string_view kEditRefused = "This message was already picked up by the agent and can no longer be edited.";
constexpr std::string_view kRemoveRefused =
    "This message was already picked up by the agent and can no longer be removed.";

constexpr std::string_view kReadQueued = R"(
        SELECT q.status AS status, m.created_at AS created_at, m.content_json AS content_json
        FROM assistant_message_queue q
        JOIN assistant_messages m ON m.id = q.message_id
        WHERE q.message_id = ? AND q.session_id = ?
        )";

struct QueuedRow {
  std::string status;
  std::int64_t created_at = 0;
  std::vector<ar::ContentPart> content;
};

// None when the session has no queue entry for the message.
Result<std::optional<QueuedRow>> read_queued(db::Connection& c, const std::string& session_id,
                                             const std::string& message_id) {
  constexpr std::string_view prefix = "Failed to read queued assistant message: ";
  auto st = c.prepare(kReadQueued);
  if (!st) return fail(std::string(prefix) + st.error());
  st->bind_all(message_id, session_id);
  auto more = st->step();
  if (!more) return fail(std::string(prefix) + more.error());
  if (!*more) return std::optional<QueuedRow>();
  QueuedRow row;
  auto status = st->row().text("status");
  if (!status) return fail(std::string(prefix) + status.error());
  auto created_at = st->row().int64("created_at");
  if (!created_at) return fail(std::string(prefix) + created_at.error());
  auto content_json = st->row().text("content_json");
  if (!content_json) return fail(std::string(prefix) + content_json.error());
  auto content = ar::parse_json_column<std::vector<ar::ContentPart>>(*content_json, "message content");
  if (!content) return fail(std::move(content.error()));
  return std::optional<QueuedRow>(QueuedRow{std::move(*status), *created_at, std::move(*content)});
}

Result<ar::AssistantMessage> edit_queued(db::Connection& c, const std::string& session_id,
                                         const std::string& message_id, std::string text) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start queued message edit transaction: " + tx.error());
  auto row = read_queued(c, session_id, message_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row || (*row)->status != "pending") return fail(std::string(kEditRefused));

  ar::AssistantMessage m;
  m.id = message_id;
  m.session_id = session_id;
  m.role = ar::MessageRole::User;
  m.created_at = (*row)->created_at;
  m.content.push_back(ar::TextPart{std::move(text)});
  // The new text replaces the text; the attached images stay with the message.
  for (auto& part : (*row)->content)
    if (std::holds_alternative<ar::ImagePart>(part)) m.content.push_back(std::move(part));

  constexpr std::string_view update_failed = "Failed to update queued assistant message: ";
  auto up = c.prepare("UPDATE assistant_messages SET content_json = ? WHERE id = ? AND session_id = ?");
  if (!up) return fail(std::string(update_failed) + up.error());
  up->bind_all(ar::to_json_column(m.content), message_id, session_id);
  if (auto done = up->execute(); !done) return fail(std::string(update_failed) + done.error());
  if (auto done = tx->commit(); !done) return fail("Failed to commit queued message edit transaction: " + done.error());
  return m;
}

Status delete_queued(db::Connection& c, const std::string& session_id, const std::string& message_id) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start queued message delete transaction: " + tx.error());
  {
    constexpr std::string_view prefix = "Failed to delete queued assistant message: ";
    auto st = c.prepare(
        "DELETE FROM assistant_message_queue WHERE message_id = ? AND session_id = ? AND status = 'pending'");
    if (!st) return fail(std::string(prefix) + st.error());
    st->bind_all(message_id, session_id);
    auto n = st->execute();
    if (!n) return fail(std::string(prefix) + n.error());
    if (*n == 0) return fail(std::string(kRemoveRefused));
  }
  {
    constexpr std::string_view prefix = "Failed to delete assistant message: ";
    auto st = c.prepare("DELETE FROM assistant_messages WHERE id = ?");
    if (!st) return fail(std::string(prefix) + st.error());
    st->bind(1, message_id);
    if (auto n = st->execute(); !n) return fail(std::string(prefix) + n.error());
  }
  if (auto done = tx->commit(); !done) return fail("Failed to commit queued message delete transaction: " + done.error());
  return {};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Task<Status> edit_queued_message(AppState& state, std::string session_id, std::string message_id,
                                     std::string text) {
  std::string trimmed(trim_white_space(text));
  if (trimmed.empty()) co_return fail("A queued message can't be empty — delete it instead.");
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  const auto& session = found->session;
  auto edited = co_await found->db.run("Failed to start queued message edit transaction: ", [&](db::Connection& c) {
    return edit_queued(c, session.id, message_id, std::move(trimmed));
  });
  if (!edited) co_return fail(std::move(edited.error()));
  co_return emit_logged(state, session, std::nullopt, ar::AssistantMessageUpdated{std::move(*edited)});
}

rt::Task<Status> delete_queued_message(AppState& state, std::string session_id, std::string message_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  const auto& session = found->session;
  auto deleted = co_await found->db.run("Failed to start queued message delete transaction: ",
                                        [&](db::Connection& c) { return delete_queued(c, session.id, message_id); });
  if (!deleted) co_return fail(std::move(deleted.error()));
  co_return emit_logged(state, session, std::nullopt, ar::MessageDeleted{message_id});
}

#pragma GCC diagnostic pop

}  // namespace

AsyncOutcome assistant_edit_queued_message(CommandCall& c) {
  return async_command<&edit_queued_message, Req<std::string, "sessionId">, Req<std::string, "messageId">,
                       Req<std::string, "text">>(c);
}
AsyncOutcome assistant_delete_queued_message(CommandCall& c) {
  return async_command<&delete_queued_message, Req<std::string, "sessionId">, Req<std::string, "messageId">>(c);
}

}  // namespace vexa::commands
