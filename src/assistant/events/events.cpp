#include "assistant/events/events.hpp"

#include <exception>

#include "json/writer.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace vexa::assistant {

namespace {

// The delta events are most of a run's events: their envelope is written directly, the
// same text the record writer gives (checked by the tests), without building the record.
std::optional<std::string> delta_envelope(const records::AssistantSession& session,
                                          std::optional<std::string_view> run_id,
                                          const records::AssistantUiEvent& event) {
  const std::string* message_id = nullptr;
  const std::string* text = nullptr;
  std::optional<std::uint64_t> offset;
  std::string_view type;
  if (const auto* d = std::get_if<records::AssistantDelta>(&event)) {
    message_id = &d->message_id, text = &d->text, offset = d->offset, type = "assistant_delta";
  } else if (const auto* t = std::get_if<records::AssistantThinkingDelta>(&event)) {
    message_id = &t->message_id, text = &t->text, offset = t->offset, type = "assistant_thinking_delta";
  } else {
    return std::nullopt;
  }
  // Room for the whole envelope when nothing needs escaping: the members' names and
  // punctuation, the quoted texts, twenty digits of time and of the offset.
  std::size_t room = 176 + type.size() + session.id.size() + message_id->size() + text->size();
  if (run_id) room += run_id->size();
  if (session.context.workspace_id) room += session.context.workspace_id->size();
  std::string out;
  out.reserve(room);
  out += R"({"sessionId":)";
  json::write_string(out, session.id);
  if (run_id) {
    out += R"(,"runId":)";
    json::write_string(out, *run_id);
  }
  if (session.context.workspace_id) {
    out += R"(,"workspaceId":)";
    json::write_string(out, *session.context.workspace_id);
  }
  out += R"(,"timestamp":)";
  out += std::to_string(now_ms());
  out += R"(,"event":{"type":")";
  out += type;
  out += R"(","payload":{"message_id":)";
  json::write_string(out, *message_id);
  out += R"(,"text":)";
  json::write_string(out, *text);
  if (offset) {
    out += R"(,"offset":)";
    out += std::to_string(*offset);
  }
  out += "}}}";
  return out;
}

}  // namespace

Status emit_assistant_event(const std::shared_ptr<EventSink>& events, const records::AssistantSession& session,
                            std::optional<std::string_view> run_id, records::AssistantUiEvent event) {
  if (!events) return fail("Failed to emit assistant event: no event listener is attached");
  if (auto text = delta_envelope(session, run_id, event)) {
    try {
      events->emit(records::kAssistantEventName, std::move(*text));
    } catch (const std::exception& e) {
      return fail(std::string("Failed to emit assistant event: ") + e.what());
    }
    return {};
  }
  records::AssistantEventEnvelope envelope{
      .session_id = session.id,
      .run_id = run_id ? std::optional<std::string>(std::string(*run_id)) : std::nullopt,
      .workspace_id = session.context.workspace_id,
      .timestamp = now_ms(),
      .event = std::move(event),
  };
  try {
    events->emit(records::kAssistantEventName, records::serialize_assistant_event_envelope(envelope));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to emit assistant event: ") + e.what());
  }
  return {};
}

Status emit_logged(const std::shared_ptr<EventSink>& events, const records::AssistantSession& session,
                   std::optional<std::string_view> run_id, records::AssistantUiEvent event) {
  std::string_view type = records::event_type(event);
  auto st = emit_assistant_event(events, session, run_id, std::move(event));
  if (!st)
    log::warn("vexa_lib::commands::assistant", "Failed to emit assistant event event={} session_id={} error={}", type,
              session.id, st.error());
  return st;
}

}  // namespace vexa::assistant
