#pragma once
// The one emitter of session events: every change the UI follows live goes out as
// "assistant://event" through here, after it was stored.
#include <optional>
#include <string_view>

#include "assistant/records/events.hpp"
#include "util/result.hpp"

namespace vexa {
struct AppState;
}

namespace vexa::assistant {

// Builds the envelope (session id, run id when given, the context's workspace id, now)
// and hands it to the application's event sink. Fails with "Failed to emit assistant
// event: {cause}" when there is no sink or the sink refuses; callers in a run ignore that.
Status emit_assistant_event(const AppState& app, const records::AssistantSession& session,
                            std::optional<std::string_view> run_id, records::AssistantUiEvent event);

}  // namespace vexa::assistant
