/*
 * Models a message as a role plus an ordered list of typed parts, and a page of such messages with
 * the tool calls that go with it. The describe specialisations give the JSON form: messages,
 * cursors and pages use camelCase keys, while the content parts inside them use snake_case. Paging
 * runs through AssistantMessageCursor, which a page hands out as next_cursor and a later request
 * passes back as its starting point.
 */
#pragma once
// One message of a session with its content parts, and the pages of history the UI loads.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/run.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::records {

// Keep the order in step with the name list below, which pairs with it by position.
enum class MessageRole { System, User, Assistant, Tool };

struct TextPart {
  std::string text;
};
// The signature is kept beside the text it came with, so code that copies or rebuilds a part
// should carry both.
struct ThinkingPart {
  std::string text;
  std::optional<std::string> signature;
};
// A ToolResultPart refers to the call by the same tool_call_id, not by model_call_id.
struct ToolUsePart {
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json arguments;  // null when the part carried none
  // The model's own id when the stored one differs (an id the model repeated within a
  // run): the model is answered under its own.
  std::optional<std::string> model_call_id;
};
// The payload may be any JSON value but its key is required. The times are optional and are left
// out when none.
struct ToolResultPart {
  std::string tool_call_id;
  nlohmann::json payload;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
};
// Refers to the image by path; the bytes are not in the record.
struct ImagePart {
  std::string id;
  std::string path;
  std::string media_type;
  std::optional<std::string> filename;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

using ContentPart = std::variant<TextPart, ThinkingPart, ToolUsePart, ToolResultPart, ImagePart>;

struct AssistantMessage {
  std::string id;
  std::string session_id;
  MessageRole role = MessageRole::User;
  std::vector<ContentPart> content;
  std::int64_t created_at = 0;
  // None and a present JSON null are different states: none drops the key, null writes
  // "providerMetadata":null.
  std::optional<nlohmann::json> provider_metadata;  // present JSON null is written as null
};

// Marks a place in the history by time and id together, since created_at alone can't separate two
// messages with the same time. Equality compares all three members.
struct AssistantMessageCursor {
  std::string session_id;
  std::int64_t created_at = 0;
  std::string message_id;
  bool operator==(const AssistantMessageCursor&) const = default;
};

// next_cursor has the type of LoadSessionMessagesPageRequest::before, so it can be passed on
// unchanged to ask for the next page.
struct MessagePage {
  std::vector<AssistantMessage> messages;
  std::vector<AssistantToolCall> tool_calls;
  std::optional<AssistantMessageCursor> next_cursor;
  bool has_more = false;
  std::uint32_t total_count = 0;
};

}  // namespace vexa::assistant::records

namespace vexa::json {

namespace ar = vexa::assistant::records;

template <>
inline constexpr auto describe<ar::MessageRole> =
    enumeration<ar::MessageRole>("MessageRole", {"system", "user", "assistant", "tool"});

template <>
inline constexpr auto describe<ar::TextPart> = record<ar::TextPart>("TextPart", req("text", &ar::TextPart::text));
template <>
inline constexpr auto describe<ar::ThinkingPart> = record<ar::ThinkingPart>(
    "ThinkingPart", req("text", &ar::ThinkingPart::text), opt("signature", &ar::ThinkingPart::signature).skip_none());
// A part read without "arguments" keeps the member's default, a JSON null, instead of failing.
template <>
inline constexpr auto describe<ar::ToolUsePart> = record<ar::ToolUsePart>(
    "ToolUsePart", req("tool_call_id", &ar::ToolUsePart::tool_call_id), req("tool_name", &ar::ToolUsePart::tool_name),
    def("arguments", &ar::ToolUsePart::arguments), opt("model_call_id", &ar::ToolUsePart::model_call_id).skip_none());
template <>
inline constexpr auto describe<ar::ToolResultPart> = record<ar::ToolResultPart>(
    "ToolResultPart", req("tool_call_id", &ar::ToolResultPart::tool_call_id),
    req("payload", &ar::ToolResultPart::payload), opt("started_at", &ar::ToolResultPart::started_at).skip_none(),
    opt("completed_at", &ar::ToolResultPart::completed_at).skip_none());
template <>
inline constexpr auto describe<ar::ImagePart> = record<ar::ImagePart>(
    "ImagePart", req("id", &ar::ImagePart::id), req("path", &ar::ImagePart::path),
    req("media_type", &ar::ImagePart::media_type), opt("filename", &ar::ImagePart::filename).skip_none(),
    opt("width", &ar::ImagePart::width).skip_none(), opt("height", &ar::ImagePart::height).skip_none());

// The tag lies among the part's own members, as in {"type":"text","text":"hi"}, without the
// payload object that UI events have. Hence no part may have a member with the key "type".
template <>
inline constexpr auto describe<ar::ContentPart> =
    tagged<ar::ContentPart>("ContentPart", "type", alt<ar::TextPart>("text", "Text"),
                            alt<ar::ThinkingPart>("thinking", "Thinking"), alt<ar::ToolUsePart>("tool_use", "ToolUse"),
                            alt<ar::ToolResultPart>("tool_result", "ToolResult"), alt<ar::ImagePart>("image", "Image"));

template <>
inline constexpr auto describe<ar::AssistantMessage> = record<ar::AssistantMessage>(
    "AssistantMessage", req("id", &ar::AssistantMessage::id), req("sessionId", &ar::AssistantMessage::session_id),
    req("role", &ar::AssistantMessage::role), req("content", &ar::AssistantMessage::content),
    req("createdAt", &ar::AssistantMessage::created_at),
    opt("providerMetadata", &ar::AssistantMessage::provider_metadata).skip_none());

template <>
inline constexpr auto describe<ar::AssistantMessageCursor> = record<ar::AssistantMessageCursor>(
    "AssistantMessageCursor", req("sessionId", &ar::AssistantMessageCursor::session_id),
    req("createdAt", &ar::AssistantMessageCursor::created_at),
    req("messageId", &ar::AssistantMessageCursor::message_id));

// hasMore and totalCount are written on every page, while nextCursor is missing when there is
// none.
template <>
inline constexpr auto describe<ar::MessagePage> = record<ar::MessagePage>(
    "MessagePage", req("messages", &ar::MessagePage::messages), req("toolCalls", &ar::MessagePage::tool_calls),
    opt("nextCursor", &ar::MessagePage::next_cursor).skip_none(), req("hasMore", &ar::MessagePage::has_more),
    req("totalCount", &ar::MessagePage::total_count));

}  // namespace vexa::json
