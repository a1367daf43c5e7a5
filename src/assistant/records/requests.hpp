/*
 * Describes the arguments of the session commands as structs with camelCase JSON keys. Optional
 * members let the caller leave a choice open, and page_limit settles one of them, the page size.
 */
#pragma once
// The request records of the assistant session commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/records/message.hpp"
#include "assistant/records/session.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::records {

// assistant_create_session: every member may be left out.
struct CreateAssistantSessionRequest {
  // None means that the caller named no kind; choosing one is left to the command.
  std::optional<SessionKind> kind;
  std::optional<std::string> title;
  SessionContext context;
  std::optional<std::string> parent_session_id;
};

// assistant_list_tool_calls
struct ListToolCallsRequest {
  std::string session_id;
  std::optional<std::string> run_id;
};

// assistant_load_session_messages_page
struct LoadSessionMessagesPageRequest {
  std::string session_id;
  // Takes the next_cursor of an earlier MessagePage; none when there is no place to continue from.
  std::optional<AssistantMessageCursor> before;
  // The caller's raw wish, which may be 0 or far too large. Read it through page_limit.
  std::optional<std::uint32_t> limit;
  bool include_ancestors = false;
};

// The page size the command uses: 100 when none is given, at least 1, at most 500.
std::uint32_t page_limit(const LoadSessionMessagesPageRequest& r);

// assistant_submit_user_input
struct AssistantSubmitUserInputRequest {
  std::string pending_id;
  // Required even when an option was picked, so a selection comes along with an answer text and
  // doesn't replace it.
  std::string answer;
  // One index for a single choice and a list for several. Nothing in the record stops both from
  // being set or makes them agree.
  std::optional<std::uint64_t> selected_option_index;
  std::optional<std::vector<std::uint64_t>> selected_option_indexes;
};

}  // namespace vexa::assistant::records

namespace vexa::json {

namespace ar = vexa::assistant::records;

// A missing "context" falls back to a default SessionContext, while the other keys become none.
template <>
inline constexpr auto describe<ar::CreateAssistantSessionRequest> = record<ar::CreateAssistantSessionRequest>(
    "CreateAssistantSessionRequest", opt("kind", &ar::CreateAssistantSessionRequest::kind),
    opt("title", &ar::CreateAssistantSessionRequest::title),
    def("context", &ar::CreateAssistantSessionRequest::context),
    opt("parentSessionId", &ar::CreateAssistantSessionRequest::parent_session_id));

template <>
inline constexpr auto describe<ar::ListToolCallsRequest> =
    record<ar::ListToolCallsRequest>("ListToolCallsRequest", req("sessionId", &ar::ListToolCallsRequest::session_id),
                                     opt("runId", &ar::ListToolCallsRequest::run_id));

// A missing "includeAncestors" reads as false.
template <>
inline constexpr auto describe<ar::LoadSessionMessagesPageRequest> = record<ar::LoadSessionMessagesPageRequest>(
    "LoadSessionMessagesPageRequest", req("sessionId", &ar::LoadSessionMessagesPageRequest::session_id),
    opt("before", &ar::LoadSessionMessagesPageRequest::before),
    opt("limit", &ar::LoadSessionMessagesPageRequest::limit),
    def("includeAncestors", &ar::LoadSessionMessagesPageRequest::include_ancestors));

// usize() is set on the index members alone, as they count positions and can't be negative.
template <>
inline constexpr auto describe<ar::AssistantSubmitUserInputRequest> = record<ar::AssistantSubmitUserInputRequest>(
    "AssistantSubmitUserInputRequest", req("pendingId", &ar::AssistantSubmitUserInputRequest::pending_id),
    req("answer", &ar::AssistantSubmitUserInputRequest::answer),
    opt("selectedOptionIndex", &ar::AssistantSubmitUserInputRequest::selected_option_index).usize(),
    opt("selectedOptionIndexes", &ar::AssistantSubmitUserInputRequest::selected_option_indexes).usize());

}  // namespace vexa::json
