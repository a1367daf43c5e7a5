#pragma once
// The one emitter of session events: every change the UI follows live goes out as
// "assistant://event" through here, after it was stored.
#include <memory>
#include <optional>
#include <string_view>

#include "assistant/records/events.hpp"
#include "util/result.hpp"

namespace vexa {
class EventSink;
}

namespace vexa::assistant {

// Builds the envelope (session id, run id when given, the context's workspace id, now)
// and hands it to the application's event sink. Fails with "Failed to emit assistant
// event: {cause}" when there is no sink or the sink refuses; callers in a run ignore that.
Status emit_assistant_event(const std::shared_ptr<EventSink>& events, const records::AssistantSession& session,
                            std::optional<std::string_view> run_id, records::AssistantUiEvent event);

// The same for callers outside a run: a failure is also logged, and its text given back
// for callers that report it.
Status emit_logged(const std::shared_ptr<EventSink>& events, const records::AssistantSession& session,
                   std::optional<std::string_view> run_id, records::AssistantUiEvent event);

}  // namespace vexa::assistant
