// Each wrapper names its own arguments in the lambda by reference: they live in the
// coroutine frame for the whole call (see WorkspaceDb::run).
#include "assistant/repository/async.hpp"

namespace vexa::assistant::repository {

// The wrapped function has the same name, and the first argument picks the overload: inside the
// lambda c is a db::Connection, so the call goes to the repository function and not back into this
// coroutine. The wrappers below rely on this too. The result has two layers: an error, or a
// success whose optional may be empty.
Task<Result<std::optional<records::AssistantSession>>> load_assistant_session(WorkspaceDb db, std::string id) {
  // The text handed to run says which operation failed. It ends in a colon and a space so that a
  // cause can follow it.
  co_return co_await db.run("Failed to load assistant session: ",
                            [&](db::Connection& c) { return load_assistant_session(c, id); });
}

// The connection is the sole input of the query, so the lambda has nothing to capture from the
// frame.
Task<Result<std::vector<records::AssistantSession>>> list_assistant_sessions(WorkspaceDb db) {
  co_return co_await db.run("Failed to list assistant sessions: ",
                            [&](db::Connection& c) { return list_assistant_sessions(c); });
}

// Has an error text of its own, so a failure here can be told from one of the full listing above.
Task<Result<std::vector<records::AssistantSession>>> list_non_task_assistant_sessions(WorkspaceDb db) {
  co_return co_await db.run("Failed to list non-task assistant sessions: ",
                            [&](db::Connection& c) { return list_non_task_assistant_sessions(c); });
}

// Takes title and context by value: a caller that passes its own variables keeps them, and the
// moves below empty the copies in this frame.
Task<Result<records::AssistantSession>> insert_assistant_session(WorkspaceDb db, records::SessionKind kind,
                                                                 std::optional<std::string> title,
                                                                 records::SessionContext context) {
  co_return co_await db.run("Failed to create assistant session: ", [&](db::Connection& c) {
    // The moves make this lambda good for one call. A second run of it would insert a session with
    // a moved-from title and context.
    return insert_assistant_session(c, kind, std::move(title), std::move(context));
  });
}

// The session is handed on without a move, so the frame's copy stays whole while the repository
// call reads it. The caller gets a session back and should go on with that one, not with the one
// it passed in.
Task<Result<records::AssistantSession>> update_assistant_session(WorkspaceDb db, records::AssistantSession session) {
  co_return co_await db.run("Failed to update assistant session: ",
                            [&](db::Connection& c) { return update_assistant_session(c, session); });
}

// Two different ids are in play: id goes to the repository call as its own argument, while
// total.session_id names the CLI session the count belongs to. Passing one for the other compiles.
Task<Status> keep_cli_session_total(WorkspaceDb db, std::string id, records::CliSessionTotal total) {
  co_return co_await db.run("Failed to keep the CLI session's token total: ",
                            [&](db::Connection& c) { return keep_cli_session_total(c, id, total); });
}

// Gives back a Status and no session, so a caller that holds an AssistantSession doesn't learn its
// new updated_at from this call.
Task<Status> touch_assistant_session(WorkspaceDb db, std::string id) {
  co_return co_await db.run("Failed to update assistant session timestamp: ",
                            [&](db::Connection& c) { return touch_assistant_session(c, id); });
}

// A session without a parent fits in the result as an empty optional, so a caller walking up the
// chain has to tell that end from an error.
Task<Result<std::optional<std::string>>> load_parent_session_id(WorkspaceDb db, std::string child_id) {
  co_return co_await db.run("Failed to load assistant session parent: ",
                            [&](db::Connection& c) { return load_parent_session_id(c, child_id); });
}

// The child comes first and the parent second. Both are strings, so swapped arguments compile and
// would link the sessions the wrong way round.
Task<Status> insert_session_rotation_link(WorkspaceDb db, std::string child_id, std::string parent_id) {
  co_return co_await db.run("Failed to create assistant session rotation link: ",
                            [&](db::Connection& c) { return insert_session_rotation_link(c, child_id, parent_id); });
}

// The flag is passed on untouched, so whether the sessions before this one count is decided in the
// repository call and not here.
Task<Result<std::int64_t>> count_session_chain_messages(WorkspaceDb db, std::string session_id,
                                                        bool include_ancestors) {
  co_return co_await db.run("Failed to count assistant messages: ", [&](db::Connection& c) {
    return count_session_chain_messages(c, session_id, include_ancestors);
  });
}

// Gives back a run or an error. The variant below adds a third outcome, so the two can't be
// exchanged without changing the caller.
Task<Result<records::AssistantRun>> insert_assistant_run(WorkspaceDb db, NewRun run) {
  co_return co_await db.run("Failed to create assistant run: ",
                            [&](db::Connection& c) { return insert_assistant_run(c, run); });
}

// An empty optional means that no run was made although nothing failed, so callers must check it
// before they use the run. The error text is the same as for the plain insert, and a log line
// alone doesn't tell which of the two was called.
Task<Result<std::optional<records::AssistantRun>>> insert_assistant_run_if_idle(WorkspaceDb db, NewRun run) {
  co_return co_await db.run("Failed to create assistant run: ",
                            [&](db::Connection& c) { return insert_assistant_run_if_idle(c, run); });
}

// Takes a whole Error along with usage and notices, where update_assistant_run_status takes just a
// text. A run that ends with any of these details has to go through here for them to be passed on.
Task<Result<records::AssistantRun>> finish_assistant_run(WorkspaceDb db, std::string run_id, records::RunStatus status,
                                                         std::optional<records::RunUsage> usage,
                                                         std::optional<Error> error,
                                                         std::vector<records::RunNotice> notices) {
  // The text says "complete" whatever status is asked for, so it also stands before the failure to
  // record a failed run.
  co_return co_await db.run("Failed to complete run: ", [&](db::Connection& c) {
    return finish_assistant_run(c, run_id, status, usage, error, notices);
  });
}

// Has no place for usage or notices; the error is a plain text that may be absent.
Task<Result<records::AssistantRun>> update_assistant_run_status(WorkspaceDb db, std::string run_id,
                                                                records::RunStatus status,
                                                                std::optional<std::string> error) {
  co_return co_await db.run("Failed to update run status: ",
                            [&](db::Connection& c) { return update_assistant_run_status(c, run_id, status, error); });
}

// Answers yes or no despite its name: the value inside the Result is a bool. Test the Result for
// failure first and then the bool, since a successful answer can be false.
Task<Result<bool>> count_active_assistant_runs(WorkspaceDb db, std::string session_id) {
  co_return co_await db.run("Failed to check for active runs: ",
                            [&](db::Connection& c) { return count_active_assistant_runs(c, session_id); });
}

// Takes a session id, while load_assistant_run below takes a run id. Both are strings, so the
// compiler doesn't catch a mix-up.
Task<Result<std::optional<records::AssistantRun>>> load_active_assistant_run(WorkspaceDb db, std::string session_id) {
  co_return co_await db.run("Failed to load active run: ",
                            [&](db::Connection& c) { return load_active_assistant_run(c, session_id); });
}

// As with the session lookup, a missing run can be told from a failed query: the first is an empty
// optional, the second an error.
Task<Result<std::optional<records::AssistantRun>>> load_assistant_run(WorkspaceDb db, std::string run_id) {
  co_return co_await db.run("Failed to load assistant run: ",
                            [&](db::Connection& c) { return load_assistant_run(c, run_id); });
}

// Passes the session id alone, so order and extent of the list are settled by the repository call.
Task<Result<std::vector<records::AssistantRun>>> list_assistant_runs(WorkspaceDb db, std::string session_id) {
  co_return co_await db.run("Failed to list assistant runs: ",
                            [&](db::Connection& c) { return list_assistant_runs(c, session_id); });
}

// The order of ids is call, run, session. update_assistant_tool_call below starts with the run and
// then the call, and as all of them are strings, a swap between the two compiles.
Task<Result<records::AssistantToolCall>> insert_assistant_tool_call(WorkspaceDb db, std::string call_id,
                                                                    std::string run_id, std::string session_id,
                                                                    std::string tool_name, nlohmann::json params,
                                                                    records::ToolCallStatus status) {
  // params is handed on as an lvalue, so the JSON stays whole in the frame.
  co_return co_await db.run("Failed to create tool call: ", [&](db::Connection& c) {
    return insert_assistant_tool_call(c, call_id, run_id, session_id, tool_name, params, status);
  });
}

// Here run_id comes before call_id, the reverse of the insert above. Both ids are passed on, so
// the call is looked up with its run at hand and not by its own id alone.
Task<Result<records::AssistantToolCall>> update_assistant_tool_call(WorkspaceDb db, std::string run_id,
                                                                    std::string call_id, records::ToolCallStatus status,
                                                                    std::optional<nlohmann::json> result,
                                                                    std::optional<std::string> error) {
  co_return co_await db.run("Failed to update tool call: ", [&](db::Connection& c) {
    return update_assistant_tool_call(c, run_id, call_id, status, result, error);
  });
}

// Hands one error text to the repository call for the whole run and gives back a list of tool
// calls, not a bare Status.
Task<Result<std::vector<records::AssistantToolCall>>> fail_open_tool_calls(WorkspaceDb db, std::string run_id,
                                                                           std::string error) {
  // The text names the listing of the calls, not the change made to them, which matters when
  // searching for where a logged failure came from.
  co_return co_await db.run("Failed to list running tool calls: ",
                            [&](db::Connection& c) { return fail_open_tool_calls(c, run_id, error); });
}

// run_id is optional and goes through as it is, so one wrapper serves both the listing for a
// session and the listing for one run of it.
Task<Result<std::vector<records::AssistantToolCall>>> list_assistant_tool_calls(WorkspaceDb db, std::string session_id,
                                                                                std::optional<std::string> run_id) {
  co_return co_await db.run("Failed to list assistant tool calls: ",
                            [&](db::Connection& c) { return list_assistant_tool_calls(c, session_id, run_id); });
}

// Gives back the stored message, so the caller has no need to load it again.
Task<Result<records::AssistantMessage>> insert_assistant_message(WorkspaceDb db, std::string session_id,
                                                                 records::MessageRole role,
                                                                 std::vector<records::ContentPart> content,
                                                                 std::optional<nlohmann::json> provider_metadata) {
  co_return co_await db.run("Failed to create assistant message: ", [&](db::Connection& c) {
    // content and provider_metadata are moved out of the frame on the first call, while session_id
    // and role stay usable.
    return insert_assistant_message(c, session_id, role, std::move(content), std::move(provider_metadata));
  });
}

// Here id is a message id; the two listings that follow take a session id of the same type.
Task<Result<std::optional<records::AssistantMessage>>> load_assistant_message(WorkspaceDb db, std::string id) {
  co_return co_await db.run("Failed to load assistant message: ",
                            [&](db::Connection& c) { return load_assistant_message(c, id); });
}

// Shares its error text with the listing by time below, so a logged failure doesn't show which of
// the two ran.
Task<Result<std::vector<records::AssistantMessage>>> list_assistant_messages(WorkspaceDb db, std::string session_id) {
  co_return co_await db.run("Failed to load assistant messages: ",
                            [&](db::Connection& c) { return list_assistant_messages(c, session_id); });
}
// created_at is passed on unchanged and must be in the same unit as the messages' own stored
// times.
Task<Result<std::vector<records::AssistantMessage>>> list_assistant_messages_since(WorkspaceDb db,
                                                                                   std::string session_id,
                                                                                   std::int64_t created_at) {
  co_return co_await db.run("Failed to load assistant messages: ", [&](db::Connection& c) {
    return list_assistant_messages_since(c, session_id, created_at);
  });
}

// The text speaks of starting a transaction, not of deleting, so a search for "delete assistant
// message" won't find it.
Task<Status> delete_assistant_message(WorkspaceDb db, std::string id) {
  co_return co_await db.run("Failed to start message delete transaction: ",
                            [&](db::Connection& c) { return delete_assistant_message(c, id); });
}

// Owns its content and gives back the updated message. store_assistant_message_content below does
// with less: it borrows the content and returns a bare Status.
Task<Result<records::AssistantMessage>> update_assistant_message_content(WorkspaceDb db, std::string id,
                                                                         std::vector<records::ContentPart> content) {
  co_return co_await db.run("Failed to update message content: ",
                            [&](db::Connection& c) { return update_assistant_message_content(c, id, content); });
}

// The whole request lives in the frame, so the lambda can refer to its parts until the page is
// loaded.
Task<Result<records::MessagePage>> load_session_messages_page(WorkspaceDb db,
                                                              records::LoadSessionMessagesPageRequest request) {
  co_return co_await db.run("Failed to load assistant message page: ",
                            [&](db::Connection& c) { return load_session_messages_page(c, request); });
}

// content is a reference and isn't copied into the frame: the caller's vector must stay alive and
// unchanged until the task has finished. Awaiting the call at once does that; keeping the task for
// later with a temporary vector would leave the reference dangling.
Task<Status> store_assistant_message_content(WorkspaceDb db, std::string id,
                                             const std::vector<records::ContentPart>& content) {
  co_return co_await db.run("Failed to update message content: ",
                            [&](db::Connection& c) { return store_assistant_message_content(c, id, content); });
}

// The first step of a streamed write: the stream it yields is what append_streamed_text and
// write_streamed_content take as s. value is moved into the repository call, so the caller passes
// a copy if it still needs its own.
Task<Result<MessageContentStream>> open_message_content_stream(WorkspaceDb db, std::string message_id,
                                                               StreamedJson value) {
  co_return co_await db.run("Failed to update message content: ", [&](db::Connection& c) {
    return open_message_content_stream(c, message_id, std::move(value));
  });
}

// s is the caller's object, held by reference across the suspension, so it must outlive the task
// and not be used elsewhere meanwhile. Await each append before the next one on the same stream.
// The bool is an answer apart from failure, so a good Result still has to be looked into.
Task<Result<bool>> append_streamed_text(WorkspaceDb db, MessageContentStream& s, std::string delta) {
  co_return co_await db.run("Failed to update message content: ",
                            [&](db::Connection& c) { return append_streamed_text(c, s, delta); });
}

// Borrows s under the same terms as the append above, but takes a whole value in place of a delta
// and moves it onward.
Task<Status> write_streamed_content(WorkspaceDb db, MessageContentStream& s, StreamedJson value) {
  co_return co_await db.run("Failed to update message content: ",
                            [&](db::Connection& c) { return write_streamed_content(c, s, std::move(value)); });
}

// Gives whole queued messages; when their ids are enough, the next wrapper returns those alone.
Task<Result<std::vector<QueuedAssistantMessage>>> list_pending_queued_messages(WorkspaceDb db, std::string session_id) {
  co_return co_await db.run("Failed to list pending queued messages: ",
                            [&](db::Connection& c) { return list_pending_queued_messages(c, session_id); });
}

Task<Result<std::vector<std::string>>> list_pending_queued_message_ids(WorkspaceDb db, std::string session_id) {
  co_return co_await db.run("Failed to list pending queued message ids: ",
                            [&](db::Connection& c) { return list_pending_queued_message_ids(c, session_id); });
}

// Needs the run as well as the session, since delivery is recorded against a run; the session id
// comes first.
Task<Result<std::vector<QueuedAssistantMessage>>> list_delivered_queued_messages(WorkspaceDb db, std::string session_id,
                                                                                 std::string run_id) {
  co_return co_await db.run("Failed to list delivered queued messages: ",
                            [&](db::Connection& c) { return list_delivered_queued_messages(c, session_id, run_id); });
}

// Takes ids, while the next wrapper takes whole messages. Both return a list of strings, which the
// caller should read and not assume equal to what it passed in.
Task<Result<std::vector<std::string>>> mark_queued_messages_delivered(WorkspaceDb db, std::string session_id,
                                                                      std::string run_id,
                                                                      std::vector<std::string> message_ids) {
  co_return co_await db.run("Failed to start queue delivery transaction: ", [&](db::Connection& c) {
    return mark_queued_messages_delivered(c, session_id, run_id, message_ids);
  });
}

// sent is held by value, so the messages stay readable in the frame while the lambda uses them,
// even if the caller drops its own. The error text is the same as for the variant with ids.
Task<Result<std::vector<std::string>>> mark_sent_queued_messages_delivered(
    WorkspaceDb db, std::string session_id, std::string run_id, std::vector<records::AssistantMessage> sent) {
  co_return co_await db.run("Failed to start queue delivery transaction: ", [&](db::Connection& c) {
    return mark_sent_queued_messages_delivered(c, session_id, run_id, sent);
  });
}

// Message and optional run go into a single repository call, so the check for an idle session
// isn't a separate await in which another run could start. Without run_if_idle the message is
// passed on with no run to start.
Task<Result<StoredUserMessage>> store_user_message(WorkspaceDb db, records::AssistantMessage message,
                                                   std::string connection_id, std::optional<NewRun> run_if_idle) {
  co_return co_await db.run("Failed to start assistant message transaction: ", [&](db::Connection& c) {
    return store_user_message(c, message, connection_id, run_if_idle);
  });
}

// pick lives in the frame, but what it captured by reference does not: that must stay valid until
// the task has finished. It is handed to the repository call, so it runs, if at all, inside the
// lambda given to db.run and should not wait on this same task. It returns a Result and so can
// refuse with an error of its own.
Task<Result<std::optional<FollowupRun>>> start_followup_run_for_pending(
    WorkspaceDb db, std::string session_id, std::function<Result<NewRun>(const QueuedAssistantMessage&)> pick) {
  co_return co_await db.run("Failed to create assistant run: ",
                            [&](db::Connection& c) { return start_followup_run_for_pending(c, session_id, pick); });
}

// A session that was never compacted is no failure; the optional is there to say so.
Task<Result<std::optional<records::AssistantCompaction>>> load_latest_assistant_compaction(WorkspaceDb db,
                                                                                           std::string session_id) {
  co_return co_await db.run("Failed to load latest assistant compaction: ",
                            [&](db::Connection& c) { return load_latest_assistant_compaction(c, session_id); });
}

// The summary's content and metadata go in the same call as the compaction record, so the caller
// doesn't have to sequence separate writes.
Task<Result<records::CompactSessionResult>> store_session_compaction(WorkspaceDb db,
                                                                     records::AssistantCompaction compaction,
                                                                     std::vector<records::ContentPart> content,
                                                                     nlohmann::json metadata) {
  co_return co_await db.run("Failed to create assistant compaction: ", [&](db::Connection& c) {
    // compaction stays in the frame, while content and metadata are moved out and gone after the
    // first call.
    return store_session_compaction(c, compaction, std::move(content), std::move(metadata));
  });
}

// Yields a number where the message deletions yield a bare Status, so success alone isn't the
// whole answer.
Task<Result<std::int64_t>> delete_assistant_session(WorkspaceDb db, std::string id) {
  co_return co_await db.run("Failed to delete assistant session: ",
                            [&](db::Connection& c) { return delete_assistant_session(c, id); });
}

// Asks and cancels in one repository call, which spares the caller a gap between
// load_active_assistant_run and a status update. It shares its error text with
// update_assistant_run_status.
Task<Result<CancelledRun>> cancel_assistant_run_if_active(WorkspaceDb db, std::string run_id) {
  co_return co_await db.run("Failed to update run status: ",
                            [&](db::Connection& c) { return cancel_assistant_run_if_active(c, run_id); });
}

// Looks across sessions and so takes no id; each string in the list is a session id fit for the
// calls above that take one.
Task<Result<std::vector<std::string>>> list_sessions_with_pending_messages(WorkspaceDb db) {
  co_return co_await db.run("Failed to list sessions with queued messages: ",
                            [&](db::Connection& c) { return list_sessions_with_pending_messages(c); });
}

// The session id comes before the message id, here and in the delete below; both are strings, so a
// swap compiles.
Task<Result<records::AssistantMessage>> edit_queued_message(WorkspaceDb db, std::string session_id,
                                                            std::string message_id, std::string text) {
  co_return co_await db.run("Failed to start queued message edit transaction: ", [&](db::Connection& c) {
    // text is moved into the call, and the ids are passed as lvalues.
    return edit_queued_message(c, session_id, message_id, std::move(text));
  });
}

// Passes the session id as well, unlike delete_assistant_message, which has the message id alone.
Task<Status> delete_queued_message(WorkspaceDb db, std::string session_id, std::string message_id) {
  co_return co_await db.run("Failed to start queued message delete transaction: ",
                            [&](db::Connection& c) { return delete_queued_message(c, session_id, message_id); });
}

}  // namespace vexa::assistant::repository
