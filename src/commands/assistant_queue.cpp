// Editing and withdrawing a message while it still waits in the queue. The pending test
// and the change share one transaction (assistant/repository/queue.hpp), so a message a
// run has taken is never changed.
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/events/events.hpp"
#include "assistant/records/message.hpp"
#include "assistant/repository/async.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;

// Stores the trimmed text, so "  hi " is saved as "hi". The empty test comes before the lookup, so
// a blank text is refused without opening a database.
rt::Task<Result<void>> edit_queued_message(AppState& state, std::string session_id, std::string message_id,
                                           std::string text) {
  std::string trimmed(trim_white_space(text));
  if (trimmed.empty()) co_return fail(ErrorKind::Other, "A queued message can't be empty — delete it instead.");
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  // Refers into found, which lives in the coroutine's frame and so stays valid across the co_await
  // below.
  const auto& session = found->session;
  auto edited = co_await repo::edit_queued_message(found->db, session.id, std::move(message_id), std::move(trimmed));
  if (!edited) co_return fail(std::move(edited.error()));
  // The event goes out only after the change has succeeded, and carries the message as the
  // repository returned it, not the text that was sent in. The result of emitting is the command's
  // reply.
  co_return assistant::emit_logged(state.events, session, std::nullopt,
                                   ar::AssistantMessageUpdated{std::move(*edited)});
}

// Follows the same order as editing: locate the session, change the queue, then tell the UI. A
// failure in either of the first two steps returns before any event is sent.
rt::Task<Result<void>> delete_queued_message(AppState& state, std::string session_id, std::string message_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  const auto& session = found->session;
  // message_id is passed without a move because the event below still needs it.
  auto deleted = co_await repo::delete_queued_message(found->db, session.id, message_id);
  if (!deleted) co_return fail(std::move(deleted.error()));
  co_return assistant::emit_logged(state.events, session, std::nullopt, ar::MessageDeleted{message_id});
}

}  // namespace

// The Req entries name the call's arguments in the order of the body's parameters after AppState.
// All three are strings, so swapping two of them would still compile.
AsyncOutcome assistant_edit_queued_message(CommandCall& c) {
  return async_command<&edit_queued_message, Req<std::string, "sessionId">, Req<std::string, "messageId">,
                       Req<std::string, "text">>(c);
}
AsyncOutcome assistant_delete_queued_message(CommandCall& c) {
  return async_command<&delete_queued_message, Req<std::string, "sessionId">, Req<std::string, "messageId">>(c);
}

}  // namespace vexa::commands
