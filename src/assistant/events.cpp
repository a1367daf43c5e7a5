/*
 * Wraps one session event in an envelope stamped with the current time, serializes it and hands
 * the text to the sink held by the application state, turning a missing sink or a thrown exception
 * into a failed Status.
 */
#include "assistant/events.hpp"

#include <exception>

#include "lib/app_state.hpp"
#include "util/time.hpp"

namespace vexa::assistant {

Status emit_assistant_event(const AppState& app, const records::AssistantSession& session,
                            std::optional<std::string_view> run_id, records::AssistantUiEvent event) {
  if (!app.events) return fail("Failed to emit assistant event: no event listener is attached");
  records::AssistantEventEnvelope envelope{
      .session_id = session.id,
      .run_id = run_id ? std::optional<std::string>(std::string(*run_id)) : std::nullopt,
      .workspace_id = session.context.workspace_id,
      .timestamp = now_ms(),
      .event = std::move(event),
  };
  // Serializing sits inside the try too, so an exception from either step becomes the returned
  // error.
  try {
    app.events->emit(records::kAssistantEventName, records::serialize_assistant_event_envelope(envelope));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to emit assistant event: ") + e.what());
  }
  return {};
}

}  // namespace vexa::assistant
