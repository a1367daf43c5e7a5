/*
 * Defines what is reported to the UI about a session: one struct per kind of event, a variant that
 * holds one of them at a time, and an envelope that names the session and, where known, the run
 * and workspace. The describe specialisations in the second half give each struct its JSON form. A
 * new kind of event therefore needs a struct, a place in the variant, a record of its own and an
 * alt with its type string. Payload keys are snake_case, while the envelope and the messages,
 * runs, tool calls and compactions nested in a payload use camelCase for their own keys.
 */
#pragma once
// The session events sent to the UI on "assistant://event": an envelope around one
// AssistantUiEvent, written as {"type": ..., "payload": {...}} with snake_case payload keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "assistant/tools/params/params.hpp"
#include "json/codec.hpp"
#include "mcp/server_start.hpp"

namespace vexa::assistant::records {

// One name serves every kind of event; a listener tells them apart by the "type" inside the
// envelope.
inline constexpr std::string_view kAssistantEventName = "assistant://event";

struct SessionCreated {
  AssistantSession session;
};
struct MessageCreated {
  AssistantMessage message;
};
// Only the id travels, so the receiver has to find the message among those it already holds.
struct MessageDeleted {
  std::string message_id;
};
// Several messages can be delivered at once, so one event carries the ids of the whole batch.
struct QueuedMessagesDelivered {
  std::vector<std::string> message_ids;
};
// The compaction and the message holding its summary travel together and both are required, so a
// compaction that stored no summary can't be reported with this event.
struct SessionCompacted {
  AssistantCompaction compaction;
  AssistantMessage summary_message;
};
// RunQueued, RunStarted, RunCompleted, RunFailed and RunCancelled have the same shape; the C++
// type alone selects the type string. Nothing here ties run.status to that type, so the emitter
// must update the run before wrapping it.
struct RunQueued {
  AssistantRun run;
};
struct RunStarted {
  AssistantRun run;
};
// Only the new piece of text; the whole message follows with AssistantMessageCompleted.
// `offset`: where the piece starts in the message's text (its text parts one after
// another; for a thinking delta, its thinking parts), in UTF-16 code units as the page
// counts them. A page that loaded the message mid-reply joins the two by it.
struct AssistantDelta {
  std::string message_id;
  std::string text;
  // Counting bytes of the std::string would give a wrong place. After "Hi " and one emoji outside
  // the basic plane the next piece starts at 3 + 2 = 5, although the same text takes 3 + 4 = 7
  // bytes in UTF-8. None leaves the key out of the JSON.
  std::optional<std::uint64_t> offset;
};
// Has the fields of AssistantDelta but must stay a separate type, because the variant picks the
// type string by type. The two offsets run independently: ten units of thinking don't move the
// offset of the reply text.
struct AssistantThinkingDelta {
  std::string message_id;
  std::string text;
  std::optional<std::uint64_t> offset;
};
struct AssistantMessageCompleted {
  AssistantMessage message;
};
// Same payload as AssistantMessageCompleted; only the type string tells the UI that a message
// changed rather than finished streaming.
struct AssistantMessageUpdated {
  AssistantMessage message;
};
// The three tool call events share one record. Its result and error are both optional, and nothing
// here checks that they fit the event chosen, so the emitter has to fill them to match.
struct ToolCallStarted {
  AssistantToolCall tool_call;
};
struct ToolCallCompleted {
  AssistantToolCall tool_call;
};
struct ToolCallFailed {
  AssistantToolCall tool_call;
};
struct RunCompleted {
  AssistantRun run;
};
struct RunFailed {
  AssistantRun run;
};
struct RunCancelled {
  AssistantRun run;
};
// From the ask_user parameters: multiSelect becomes multi_select, context extra_context.
struct AskUserRequested {
  // Ties the exchange together: AskUserResolved carries a pending_id too, and the answer comes
  // back in AssistantSubmitUserInputRequest under pendingId.
  std::string pending_id;
  std::string question;
  std::optional<std::vector<tools::AskUserOption>> options;  // none: free-text answer
  // Always written, even when false, unlike the two optional members around it.
  bool multi_select = false;
  std::optional<std::string> extra_context;
};
// Says only that the question is closed; the answer itself isn't part of the event.
struct AskUserResolved {
  std::string pending_id;
};
// A configured MCP server the run waits for: "starting" while it is connected and its
// tools listed, then "ready", or "unavailable" with the reason.
struct McpServerStatus {
  std::string server_id;
  std::string server_name;
  mcp::McpServerStartState status = mcp::McpServerStartState::starting;
  // Left out of the JSON when none, so the UI sees no error key for a server that is starting or
  // ready.
  std::optional<std::string> error;
};

// A compaction the user asked for (`/compact`), which no run holds: it started, then it
// ended (after `session_compacted` when it stored a summary).
struct CompactionStarted {
  // A required key: an emitter that forgets to set it sends 0 rather than leaving it out.
  std::int64_t started_at = 0;
};
// The order matters: the JSON names further down are given as a plain list and pair with these by
// position.
enum class CompactionEndStatus { Completed, NothingToCompact, Failed, Cancelled };
struct CompactionEnded {
  CompactionEndStatus status = CompactionEndStatus::Completed;
  std::optional<std::string> error;  // Failed: what it failed for
};

using AssistantUiEvent =
    std::variant<SessionCreated, MessageCreated, MessageDeleted, QueuedMessagesDelivered, SessionCompacted, RunQueued,
                 RunStarted, AssistantDelta, AssistantThinkingDelta, AssistantMessageCompleted, AssistantMessageUpdated,
                 ToolCallStarted, ToolCallCompleted, ToolCallFailed, RunCompleted, RunFailed, RunCancelled,
                 AskUserRequested, AskUserResolved, McpServerStatus, CompactionStarted, CompactionEnded>;

// Wraps one event with its origin. An event that no run holds, such as CompactionStarted, can
// leave run_id empty.
struct AssistantEventEnvelope {
  std::string session_id;
  std::optional<std::string> run_id;        // left out when absent, never null
  std::optional<std::string> workspace_id;  // likewise
  std::int64_t timestamp = 0;               // the emitter's UTC clock, Unix epoch milliseconds
  AssistantUiEvent event;
};

// The event's "type" string.
std::string_view event_type(const AssistantUiEvent& e);

// The compact JSON payload of "assistant://event".
std::string serialize_assistant_event_envelope(const AssistantEventEnvelope& e);

}  // namespace vexa::assistant::records

namespace vexa::json {

namespace ar = vexa::assistant::records;

// The string given to req or opt is the JSON key and the member pointer says where the value
// lives, so renaming a C++ member leaves the wire format alone while changing the string breaks
// the UI that reads it.
template <>
inline constexpr auto describe<ar::SessionCreated> =
    record<ar::SessionCreated>("SessionCreated", req("session", &ar::SessionCreated::session));
template <>
inline constexpr auto describe<ar::MessageCreated> =
    record<ar::MessageCreated>("MessageCreated", req("message", &ar::MessageCreated::message));
template <>
inline constexpr auto describe<ar::MessageDeleted> =
    record<ar::MessageDeleted>("MessageDeleted", req("message_id", &ar::MessageDeleted::message_id));
template <>
inline constexpr auto describe<ar::QueuedMessagesDelivered> = record<ar::QueuedMessagesDelivered>(
    "QueuedMessagesDelivered", req("message_ids", &ar::QueuedMessagesDelivered::message_ids));
template <>
inline constexpr auto describe<ar::SessionCompacted> =
    record<ar::SessionCompacted>("SessionCompacted", req("compaction", &ar::SessionCompacted::compaction),
                                 req("summary_message", &ar::SessionCompacted::summary_message));
template <>
inline constexpr auto describe<ar::RunQueued> = record<ar::RunQueued>("RunQueued", req("run", &ar::RunQueued::run));
template <>
inline constexpr auto describe<ar::RunStarted> = record<ar::RunStarted>("RunStarted", req("run", &ar::RunStarted::run));
// skip_none drops the offset key when there is no offset, instead of writing null.
template <>
inline constexpr auto describe<ar::AssistantDelta> = record<ar::AssistantDelta>(
    "AssistantDelta", req("message_id", &ar::AssistantDelta::message_id), req("text", &ar::AssistantDelta::text),
    opt("offset", &ar::AssistantDelta::offset).skip_none());
template <>
inline constexpr auto describe<ar::AssistantThinkingDelta> = record<ar::AssistantThinkingDelta>(
    "AssistantThinkingDelta", req("message_id", &ar::AssistantThinkingDelta::message_id),
    req("text", &ar::AssistantThinkingDelta::text), opt("offset", &ar::AssistantThinkingDelta::offset).skip_none());
template <>
inline constexpr auto describe<ar::AssistantMessageCompleted> = record<ar::AssistantMessageCompleted>(
    "AssistantMessageCompleted", req("message", &ar::AssistantMessageCompleted::message));
template <>
inline constexpr auto describe<ar::AssistantMessageUpdated> = record<ar::AssistantMessageUpdated>(
    "AssistantMessageUpdated", req("message", &ar::AssistantMessageUpdated::message));
template <>
inline constexpr auto describe<ar::ToolCallStarted> =
    record<ar::ToolCallStarted>("ToolCallStarted", req("tool_call", &ar::ToolCallStarted::tool_call));
template <>
inline constexpr auto describe<ar::ToolCallCompleted> =
    record<ar::ToolCallCompleted>("ToolCallCompleted", req("tool_call", &ar::ToolCallCompleted::tool_call));
template <>
inline constexpr auto describe<ar::ToolCallFailed> =
    record<ar::ToolCallFailed>("ToolCallFailed", req("tool_call", &ar::ToolCallFailed::tool_call));
template <>
inline constexpr auto describe<ar::RunCompleted> =
    record<ar::RunCompleted>("RunCompleted", req("run", &ar::RunCompleted::run));
template <>
inline constexpr auto describe<ar::RunFailed> = record<ar::RunFailed>("RunFailed", req("run", &ar::RunFailed::run));
template <>
inline constexpr auto describe<ar::RunCancelled> =
    record<ar::RunCancelled>("RunCancelled", req("run", &ar::RunCancelled::run));
// Without options the key is missing altogether, which is how the UI learns that it should take a
// free-text answer.
template <>
inline constexpr auto describe<ar::AskUserRequested> = record<ar::AskUserRequested>(
    "AskUserRequested", req("pending_id", &ar::AskUserRequested::pending_id),
    req("question", &ar::AskUserRequested::question), opt("options", &ar::AskUserRequested::options).skip_none(),
    req("multi_select", &ar::AskUserRequested::multi_select),
    opt("extra_context", &ar::AskUserRequested::extra_context).skip_none());
template <>
inline constexpr auto describe<ar::AskUserResolved> =
    record<ar::AskUserResolved>("AskUserResolved", req("pending_id", &ar::AskUserResolved::pending_id));

// The names pair with the enumerators by position, so an enumerator added or moved in
// mcp/server_start.hpp has to be mirrored here.
template <>
inline constexpr auto describe<vexa::mcp::McpServerStartState> =
    enumeration<vexa::mcp::McpServerStartState>("McpServerStartState", {"starting", "ready", "unavailable"});
template <>
inline constexpr auto describe<ar::McpServerStatus> = record<ar::McpServerStatus>(
    "McpServerStatus", req("server_id", &ar::McpServerStatus::server_id),
    req("server_name", &ar::McpServerStatus::server_name), req("status", &ar::McpServerStatus::status),
    opt("error", &ar::McpServerStatus::error).skip_none());

template <>
inline constexpr auto describe<ar::CompactionStarted> =
    record<ar::CompactionStarted>("CompactionStarted", req("started_at", &ar::CompactionStarted::started_at));
// Paired by position: NothingToCompact has the value 1 and takes the second name,
// "nothing_to_compact".
template <>
inline constexpr auto describe<ar::CompactionEndStatus> = enumeration<ar::CompactionEndStatus>(
    "CompactionEndStatus", {"completed", "nothing_to_compact", "failed", "cancelled"});
template <>
inline constexpr auto describe<ar::CompactionEnded> =
    record<ar::CompactionEnded>("CompactionEnded", req("status", &ar::CompactionEnded::status),
                                opt("error", &ar::CompactionEnded::error).skip_none());

// Writes the tag and the payload as two neighbouring keys. A CompactionEnded with Failed and the
// error "x" becomes {"type":"compaction_ended","payload":{"status":"failed","error":"x"}}. The
// alts follow the order of the variant; keep both lists in step. The payload records are
// specialised above because C++ wants an explicit specialisation declared before the first use
// that would instantiate the template.
template <>
inline constexpr auto describe<ar::AssistantUiEvent> = adjacent<ar::AssistantUiEvent>(
    "AssistantUiEvent", alt<ar::SessionCreated>("session_created", "SessionCreated"),
    alt<ar::MessageCreated>("message_created", "MessageCreated"),
    alt<ar::MessageDeleted>("message_deleted", "MessageDeleted"),
    alt<ar::QueuedMessagesDelivered>("queued_messages_delivered", "QueuedMessagesDelivered"),
    alt<ar::SessionCompacted>("session_compacted", "SessionCompacted"), alt<ar::RunQueued>("run_queued", "RunQueued"),
    alt<ar::RunStarted>("run_started", "RunStarted"), alt<ar::AssistantDelta>("assistant_delta", "AssistantDelta"),
    alt<ar::AssistantThinkingDelta>("assistant_thinking_delta", "AssistantThinkingDelta"),
    alt<ar::AssistantMessageCompleted>("assistant_message_completed", "AssistantMessageCompleted"),
    alt<ar::AssistantMessageUpdated>("assistant_message_updated", "AssistantMessageUpdated"),
    alt<ar::ToolCallStarted>("tool_call_started", "ToolCallStarted"),
    alt<ar::ToolCallCompleted>("tool_call_completed", "ToolCallCompleted"),
    alt<ar::ToolCallFailed>("tool_call_failed", "ToolCallFailed"),
    alt<ar::RunCompleted>("run_completed", "RunCompleted"), alt<ar::RunFailed>("run_failed", "RunFailed"),
    alt<ar::RunCancelled>("run_cancelled", "RunCancelled"),
    alt<ar::AskUserRequested>("ask_user_requested", "AskUserRequested"),
    alt<ar::AskUserResolved>("ask_user_resolved", "AskUserResolved"),
    alt<ar::McpServerStatus>("mcp_server_status", "McpServerStatus"),
    alt<ar::CompactionStarted>("compaction_started", "CompactionStarted"),
    alt<ar::CompactionEnded>("compaction_ended", "CompactionEnded"));

// The event sits as a nested object under "event", so its type is found at event.type and not at
// the top level. An envelope with neither run nor workspace has just the keys sessionId, timestamp
// and event.
template <>
inline constexpr auto describe<ar::AssistantEventEnvelope> = record<ar::AssistantEventEnvelope>(
    "AssistantEventEnvelope", req("sessionId", &ar::AssistantEventEnvelope::session_id),
    opt("runId", &ar::AssistantEventEnvelope::run_id).skip_none(),
    opt("workspaceId", &ar::AssistantEventEnvelope::workspace_id).skip_none(),
    req("timestamp", &ar::AssistantEventEnvelope::timestamp), req("event", &ar::AssistantEventEnvelope::event));

}  // namespace vexa::json
