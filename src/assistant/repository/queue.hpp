#pragma once
// The message queue: user messages typed while their session was busy wait here until a
// run takes them. A pending row is handed to exactly one run.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/repository/runs.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

// Oldest queued first; equal times in the order they were queued.
Result<std::vector<QueuedAssistantMessage>> list_pending_queued_messages(db::Connection& c,
                                                                         std::string_view session_id);
Result<std::vector<std::string>> list_pending_queued_message_ids(db::Connection& c, std::string_view session_id);
Result<std::vector<QueuedAssistantMessage>> list_delivered_queued_messages(db::Connection& c,
                                                                           std::string_view session_id,
                                                                           std::string_view run_id);
// Marks the listed messages of the session that are still pending as delivered to the run,
// all or none, and gives the ids it marked, in the order given: an id already taken by
// another run (or not pending, or of another session) is not among them.
Result<std::vector<std::string>> mark_queued_messages_delivered(db::Connection& c, std::string_view session_id,
                                                                std::string_view run_id,
                                                                const std::vector<std::string>& message_ids);

// The same for messages a request carried: a message whose content is no longer what the
// request carried (an edit came in between) is not marked and waits on, so its new text
// reaches the model in a later request instead of being marked delivered unsent.
Result<std::vector<std::string>> mark_sent_queued_messages_delivered(
    db::Connection& c, std::string_view session_id, std::string_view run_id,
    const std::vector<records::AssistantMessage>& sent);

// The column "message_id" of every row of `st`, as text.
Result<std::vector<std::string>> collect_message_ids_from_rows(db::Statement& st);
std::vector<std::string> collect_queued_message_ids(const std::vector<QueuedAssistantMessage>& queued);
std::vector<records::AssistantMessage> queued_messages_to_messages(std::vector<QueuedAssistantMessage> queued);

// What storing a user message decided, all in one transaction with it.
struct StoredUserMessage {
  records::AssistantMessage message;
  std::optional<records::AssistantRun> active_run;  // the session was busy: the message waits
  std::optional<records::AssistantRun> new_run;     // the session was idle: this queued run takes it
  bool followup_due = false;                        // idle, but older messages wait: the message waits with them
  bool held = false;                                // idle, but no run may start now: the message waits
  bool queued() const { return active_run.has_value(); }
};
// Stores the user message `m` (id and time chosen by the caller, the time raised to the
// session's newest) and touches its session at that time; when the session is busy, older
// messages wait, or no run may start now (`run_if_idle` none), a pending queue row on
// `connection_id` too; otherwise creates `run_if_idle`. The busy test sees the state under
// the write lock, so two sends to an idle session never make two runs.
Result<StoredUserMessage> store_user_message(db::Connection& c, records::AssistantMessage m,
                                             std::string_view connection_id, const std::optional<NewRun>& run_if_idle);

// A run created for the session's pending messages and the messages handed to it.
struct FollowupRun {
  records::AssistantRun run;
  std::vector<std::string> message_ids;
};
// When the session is idle and messages wait: `pick` chooses the run's connection from the
// oldest waiting message, and the run is created and every pending message delivered to
// it, in one transaction. None when the session is busy or nothing waits.
Result<std::optional<FollowupRun>> start_followup_run_for_pending(
    db::Connection& c, std::string_view session_id,
    const std::function<Result<NewRun>(const QueuedAssistantMessage& oldest)>& pick);

// The sessions with pending messages, the one waiting longest first.
Result<std::vector<std::string>> list_sessions_with_pending_messages(db::Connection& c);

// The text of a message that still waits replaces its text (its images stay), in one
// transaction with the pending test; a message a run has taken, or that the session
// does not have in its queue, is refused.
Result<records::AssistantMessage> edit_queued_message(db::Connection& c, std::string_view session_id,
                                                      std::string_view message_id, std::string text);
// The message and its queue row go, in one transaction with the pending test.
Status delete_queued_message(db::Connection& c, std::string_view session_id, std::string_view message_id);

}  // namespace vexa::assistant::repository
