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

// A streamed message's delta events, most of a run's events, differ only in their time
// and text: the rest of their envelope is written once, for the whole message.
class DeltaEnvelopes {
 public:
  DeltaEnvelopes(const records::AssistantSession& session, std::optional<std::string_view> run_id,
                 std::string_view message_id);
  // The envelope emit_assistant_event sends for this delta, stamped now.
  std::string envelope(bool thinking, std::string_view text, std::optional<std::uint64_t> offset) const;

 private:
  std::string head_;  // up to the timestamp's value
  std::string text_;  // from after the timestamp up to the text's value, for each type
  std::string thinking_;
};

// Emits one delta of the message `envelopes` were made for, as emit_assistant_event does.
Status emit_assistant_delta(const std::shared_ptr<EventSink>& events, const DeltaEnvelopes& envelopes, bool thinking,
                            std::string_view text, std::optional<std::uint64_t> offset);

// The same for callers outside a run: a failure is also logged, and its text given back
// for callers that report it.
Status emit_logged(const std::shared_ptr<EventSink>& events, const records::AssistantSession& session,
                   std::optional<std::string_view> run_id, records::AssistantUiEvent event);

}  // namespace vexa::assistant
