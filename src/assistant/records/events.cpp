#include "assistant/records/events.hpp"

namespace vexa::assistant::records {

AskUserRequested ask_user_requested(std::string pending_id, const tools::AskUserParams& params) {
  return AskUserRequested{std::move(pending_id), params.question, params.options, params.multi_select.value_or(false),
                          params.context};
}

std::string_view event_type(const AssistantUiEvent& e) { return json::tag_of(e); }

std::string serialize_assistant_event_envelope(const AssistantEventEnvelope& e) { return json::to_compact(e); }

}  // namespace vexa::assistant::records
