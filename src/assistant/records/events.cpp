/*
 * Hands events to the JSON codec, for their type string and their serialized text.
 */
#include "assistant/records/events.hpp"

namespace vexa::assistant::records {

std::string_view event_type(const AssistantUiEvent& e) { return json::tag_of(e); }

std::string serialize_assistant_event_envelope(const AssistantEventEnvelope& e) { return json::to_compact(e); }

}  // namespace vexa::assistant::records
