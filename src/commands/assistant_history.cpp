// What a conversation holds, read only: pages of its messages (on into the sessions it
// continues), its runs and its tool calls.
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/events/live_replies.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/runs/owner.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;

// Finds the database that holds the session, then reads the page from it. The session id is copied
// for the lookup because the whole request is still needed, and moved, for the page read.
rt::Task<Result<ar::MessagePage>> load_messages_page(AppState& state, ar::LoadSessionMessagesPageRequest request) {
  auto found = co_await locate_assistant_session(state, request.session_id);
  if (!found) co_return fail(std::move(found.error()));
  auto page = co_await repo::load_session_messages_page(found->db, std::move(request));
  // Live replies are laid over the stored messages only when the page was read and such replies
  // are being kept; otherwise the stored page, or its error, goes out unchanged.
  if (page && state.live_replies) state.live_replies->overlay(page->messages);
  co_return std::move(page);
}

// Once session_id has been moved into the lookup, the id is taken from the located session. That
// session comes paired with its database, so both arguments of the query belong together.
rt::Task<Result<std::vector<ar::AssistantRun>>> list_runs(AppState& state, std::string session_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  auto runs = co_await repo::list_assistant_runs(found->db, found->session.id);
  // A run whose ending waits to be stored ended as the page was told.
  if (runs && state.runs) state.runs->show_waiting_endings(*runs);
  co_return std::move(runs);
}

// Works as list_runs does, with the request's run_id passed on to the query beside the session id.
// Nothing is adjusted afterwards, so the repository's result or error is the reply.
rt::Task<Result<std::vector<ar::AssistantToolCall>>> list_tool_calls(AppState& state,
                                                                     ar::ListToolCallsRequest request) {
  auto found = co_await locate_assistant_session(state, request.session_id);
  if (!found) co_return fail(std::move(found.error()));
  co_return co_await repo::list_assistant_tool_calls(found->db, found->session.id, std::move(request.run_id));
}

}  // namespace

AsyncOutcome assistant_load_session_messages_page(CommandCall& c) {
  return async_command<&load_messages_page, Req<ar::LoadSessionMessagesPageRequest, "request">>(c);
}
AsyncOutcome assistant_list_runs(CommandCall& c) { return async_command<&list_runs, Req<std::string, "sessionId">>(c); }
AsyncOutcome assistant_list_tool_calls(CommandCall& c) {
  return async_command<&list_tool_calls, Req<ar::ListToolCallsRequest, "request">>(c);
}

}  // namespace vexa::commands
