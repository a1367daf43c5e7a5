/*
 * Lets coroutines call the blocking repository functions for sessions, runs, tool calls, messages,
 * streamed replies, the message queue and compactions. Each function takes a WorkspaceDb instead
 * of a connection, so two calls cannot be put into one transaction: steps that must succeed or
 * fail together need a single function. Arguments are mostly owned values where the blocking forms
 * take views or const references, because the caller's originals may be gone by the time the
 * suspended work reads them. Where a parameter is a reference, the caller has to keep the object
 * alive instead.
 */
#pragma once
// The repository from async code: each runs its namesake on a pooled connection of the
// workspace's database. A failure to get a connection reads like a database failure of
// the operation (its prefix and the pool's text).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/repository/compactions.hpp"
#include "assistant/repository/message_stream.hpp"
#include "assistant/repository/messages.hpp"
#include "assistant/repository/queue.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/repository/sessions.hpp"
#include "assistant/repository/tool_calls.hpp"
#include "db/workspace_db.hpp"

namespace vexa::assistant::repository {

// An awaitable is lazy: calling one of these functions starts nothing until the result is awaited
// or spawned, so a dropped Task means the operation never ran.
template <class T>
using Task = boost::asio::awaitable<T>;
using db::WorkspaceDb;

// Two layers to check: the Result tells whether the load worked, the optional inside it whether
// there was anything to load. A missing session is therefore not an error.
Task<Result<std::optional<records::AssistantSession>>> load_assistant_session(WorkspaceDb db, std::string id);
Task<Result<std::vector<records::AssistantSession>>> list_assistant_sessions(WorkspaceDb db);
Task<Result<std::vector<records::AssistantSession>>> list_non_task_assistant_sessions(WorkspaceDb db);
Task<Result<records::AssistantSession>> insert_assistant_session(WorkspaceDb db, records::SessionKind kind,
                                                                 std::optional<std::string> title,
                                                                 records::SessionContext context);
Task<Result<records::AssistantSession>> update_assistant_session(WorkspaceDb db, records::AssistantSession session);
Task<Status> keep_cli_session_total(WorkspaceDb db, std::string id, records::CliSessionTotal total);
Task<Status> touch_assistant_session(WorkspaceDb db, std::string id);
// An empty optional means the session has no parent. Loading a page with ancestors follows this
// link from child to parent and stops there.
Task<Result<std::optional<std::string>>> load_parent_session_id(WorkspaceDb db, std::string child_id);
Task<Result<std::int64_t>> delete_assistant_session(WorkspaceDb db, std::string id);
Task<Status> insert_session_rotation_link(WorkspaceDb db, std::string child_id, std::string parent_id);
// With `include_ancestors` the count covers the whole chain that a page load may walk, which is
// why the page loader takes its total from here.
Task<Result<std::int64_t>> count_session_chain_messages(WorkspaceDb db, std::string session_id, bool include_ancestors);

Task<Result<records::AssistantRun>> insert_assistant_run(WorkspaceDb db, NewRun run);
// Success does not imply a run: the optional can be empty, so test it as well as the Result before
// using the run.
Task<Result<std::optional<records::AssistantRun>>> insert_assistant_run_if_idle(WorkspaceDb db, NewRun run);
Task<Result<records::AssistantRun>> finish_assistant_run(WorkspaceDb db, std::string run_id, records::RunStatus status,
                                                         std::optional<records::RunUsage> usage,
                                                         std::optional<Error> error,
                                                         std::vector<records::RunNotice> notices);
// The error is plain text here, while finish_assistant_run takes a whole Error together with usage
// and notices.
Task<Result<records::AssistantRun>> update_assistant_run_status(WorkspaceDb db, std::string run_id,
                                                                records::RunStatus status,
                                                                std::optional<std::string> error);
// The answer is a yes or no in spite of the name. Testing the Result alone tells only whether the
// query worked; the bool inside has to be read too.
Task<Result<bool>> count_active_assistant_runs(WorkspaceDb db, std::string session_id);
Task<Result<std::optional<records::AssistantRun>>> load_active_assistant_run(WorkspaceDb db, std::string session_id);
Task<Result<std::optional<records::AssistantRun>>> load_assistant_run(WorkspaceDb db, std::string run_id);
Task<Result<std::vector<records::AssistantRun>>> list_assistant_runs(WorkspaceDb db, std::string session_id);
Task<Result<CancelledRun>> cancel_assistant_run_if_active(WorkspaceDb db, std::string run_id);

Task<Result<records::AssistantToolCall>> insert_assistant_tool_call(WorkspaceDb db, std::string call_id,
                                                                    std::string run_id, std::string session_id,
                                                                    std::string tool_name, nlohmann::json params,
                                                                    records::ToolCallStatus status);
// The run id comes before the call id here, but insert_assistant_tool_call takes the call id
// first. Both are strings, so a swapped pair still compiles.
Task<Result<records::AssistantToolCall>> update_assistant_tool_call(WorkspaceDb db, std::string run_id,
                                                                    std::string call_id, records::ToolCallStatus status,
                                                                    std::optional<nlohmann::json> result,
                                                                    std::optional<std::string> error);
Task<Result<std::vector<records::AssistantToolCall>>> fail_open_tool_calls(WorkspaceDb db, std::string run_id,
                                                                           std::string error);
Task<Result<std::vector<records::AssistantToolCall>>> list_assistant_tool_calls(WorkspaceDb db, std::string session_id,
                                                                                std::optional<std::string> run_id);

// Stores the message and touches its session in one transaction. Use the returned message rather
// than a guess at its fields: the id is made inside, and the created time may be later than the
// clock's when the session already holds a newer message.
Task<Result<records::AssistantMessage>> insert_assistant_message(WorkspaceDb db, std::string session_id,
                                                                 records::MessageRole role,
                                                                 std::vector<records::ContentPart> content,
                                                                 std::optional<nlohmann::json> provider_metadata);
Task<Result<std::optional<records::AssistantMessage>>> load_assistant_message(WorkspaceDb db, std::string id);
Task<Result<std::vector<records::AssistantMessage>>> list_assistant_messages(WorkspaceDb db, std::string session_id);
// The bound is inclusive: messages created exactly at `created_at` come back too, so a caller that
// polls with the last time it saw must drop the ones it already has.
Task<Result<std::vector<records::AssistantMessage>>> list_assistant_messages_since(WorkspaceDb db,
                                                                                   std::string session_id,
                                                                                   std::int64_t created_at);
// Also removes the message's entry in the queue. Deleting an id that does not exist succeeds, so
// the call can be repeated.
Task<Status> delete_assistant_message(WorkspaceDb db, std::string id);
// Gives back the message as read again from the database. store_assistant_message_content does the
// same update without the read, and borrows the content instead of copying it.
Task<Result<records::AssistantMessage>> update_assistant_message_content(WorkspaceDb db, std::string id,
                                                                         std::vector<records::ContentPart> content);
// Messages within the page run from oldest to newest, while paging itself goes backwards in time:
// pass the page's `next_cursor` as `before` to get the older page.
Task<Result<records::MessagePage>> load_session_messages_page(WorkspaceDb db,
                                                              records::LoadSessionMessagesPageRequest request);

// `content` must stay alive and unchanged until the call returns.
Task<Status> store_assistant_message_content(WorkspaceDb db, std::string id,
                                             const std::vector<records::ContentPart>& content);

// `s` must stay alive and untouched by others until each call returns.
Task<Result<MessageContentStream>> open_message_content_stream(WorkspaceDb db, std::string message_id,
                                                               StreamedJson value);
// On true the delta is taken, though the first bytes of a split character may wait in `s.held` and
// an empty delta writes nothing. On false the delta is not stored and `s.held` has already moved
// on, so the caller must follow with write_streamed_content, passing JSON of the reply with this
// delta included.
Task<Result<bool>> append_streamed_text(WorkspaceDb db, MessageContentStream& s, std::string delta);
// Sets the stream's sizes and held bytes afresh from `value`, so later appends continue from the
// end of this content and not from what was stored before.
Task<Status> write_streamed_content(WorkspaceDb db, MessageContentStream& s, StreamedJson value);

Task<Result<std::vector<QueuedAssistantMessage>>> list_pending_queued_messages(WorkspaceDb db, std::string session_id);
Task<Result<std::vector<std::string>>> list_pending_queued_message_ids(WorkspaceDb db, std::string session_id);
Task<Result<std::vector<QueuedAssistantMessage>>> list_delivered_queued_messages(WorkspaceDb db, std::string session_id,
                                                                                 std::string run_id);
Task<Result<std::vector<std::string>>> mark_queued_messages_delivered(WorkspaceDb db, std::string session_id,
                                                                      std::string run_id,
                                                                      std::vector<std::string> message_ids);
// Takes the messages themselves, where mark_queued_messages_delivered takes a list of ids.
Task<Result<std::vector<std::string>>> mark_sent_queued_messages_delivered(WorkspaceDb db, std::string session_id,
                                                                           std::string run_id,
                                                                           std::vector<records::AssistantMessage> sent);
Task<Result<std::vector<std::string>>> list_sessions_with_pending_messages(WorkspaceDb db);
Task<Result<records::AssistantMessage>> edit_queued_message(WorkspaceDb db, std::string session_id,
                                                            std::string message_id, std::string text);
Task<Status> delete_queued_message(WorkspaceDb db, std::string session_id, std::string message_id);
Task<Result<StoredUserMessage>> store_user_message(WorkspaceDb db, records::AssistantMessage message,
                                                   std::string connection_id, std::optional<NewRun> run_if_idle);
// `pick` runs on a blocking thread inside the write transaction: keep it short.
Task<Result<std::optional<FollowupRun>>> start_followup_run_for_pending(
    WorkspaceDb db, std::string session_id, std::function<Result<NewRun>(const QueuedAssistantMessage&)> pick);

// Gives an empty optional when the session has no completed compaction; one that is still marked
// running does not count.
Task<Result<std::optional<records::AssistantCompaction>>> load_latest_assistant_compaction(WorkspaceDb db,
                                                                                           std::string session_id);
// The compaction's row, its summary message and the session's touch belong to one transaction,
// which is why this is a single call and not an insert_assistant_message followed by an update.
Task<Result<records::CompactSessionResult>> store_session_compaction(WorkspaceDb db,
                                                                     records::AssistantCompaction compaction,
                                                                     std::vector<records::ContentPart> content,
                                                                     nlohmann::json metadata);

}  // namespace vexa::assistant::repository
