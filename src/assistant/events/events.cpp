/*
 * Turns session events into JSON text and passes it to the sink, with a shorter path for text
 * deltas. General events go through a record and its serializer; the two delta kinds are assembled
 * from pieces that DeltaEnvelopes escapes once in its constructor, so a further delta costs only a
 * timestamp, its text and an optional offset. Both paths end in send, which turns an exception
 * from the sink into a failed Status. The emitting functions test for a null sink first, because
 * send dereferences it unchecked.
 */
#include "assistant/events/events.hpp"

#include <charconv>
#include <cstring>
#include <exception>

#include "json/string_words.hpp"
#include "json/writer.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace vexa::assistant {

namespace {

constexpr std::string_view kFailed = "Failed to emit assistant event: ";

Status send(const std::shared_ptr<EventSink>& events, std::string text) {
  try {
    events->emit(records::kAssistantEventName, std::move(text));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, std::string(kFailed) + e.what());
  }
  return {};
}

}  // namespace

// The delta envelopes are written directly, the same text the record writer gives (checked
// by the tests), without building the record.
DeltaEnvelopes::DeltaEnvelopes(const records::AssistantSession& session, std::optional<std::string_view> run_id,
                               std::string_view message_id) {
  head_ = R"({"sessionId":)";
  json::write_string(head_, session.id);
  if (run_id) {
    head_ += R"(,"runId":)";
    json::write_string(head_, *run_id);
  }
  if (session.context.workspace_id) {
    head_ += R"(,"workspaceId":)";
    json::write_string(head_, *session.context.workspace_id);
  }
  head_ += R"(,"timestamp":)";
  // The payload begins with the quote that closes the type string, so one tail serves both type
  // names. For message id m1, text_ becomes
  // ,"event":{"type":"assistant_delta","payload":{"message_id":"m1","text": and stops where the
  // value goes.
  std::string payload = R"(","payload":{"message_id":)";
  json::write_string(payload, message_id);
  payload += R"(,"text":)";
  text_ = R"(,"event":{"type":"assistant_delta)" + payload;
  thinking_ = R"(,"event":{"type":"assistant_thinking_delta)" + payload;
}

namespace {

// Whether `text` goes into JSON as it is: plain ASCII with nothing to escape.
bool plain(std::string_view text) {
  std::size_t i = 0;
  for (std::uint64_t w; i + 8 <= text.size(); i += 8) {
    // memcpy reads eight bytes at any alignment. The mask keeps the top bit of each byte, so one
    // non-ASCII byte anywhere in the word refuses the text.
    std::memcpy(&w, text.data() + i, 8);
    if ((w & 0x8080808080808080u) != 0 || json::may_need_escape(w)) return false;
  }
  // At most seven bytes are left: a text of 11 bytes takes one word, then three single bytes.
  for (; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
  }
  return true;
}

}  // namespace

std::string DeltaEnvelopes::envelope(bool thinking, std::string_view text, std::optional<std::uint64_t> offset) const {
  const std::string& middle = thinking ? thinking_ : text_;
  std::string out;
  if (plain(text)) {
    // Most deltas: the pieces are copied into a string made at its final size.
    constexpr std::string_view kOffset = R"(,"offset":)", kEnd = "}}}";
    char time[24], at[24];
    std::string_view stamp(time, std::to_chars(time, time + sizeof time, now_ms()).ptr);
    std::string_view place(at, offset ? std::to_chars(at, at + sizeof at, *offset).ptr : at);
    // This must equal the total of the pieces put below, since the lambda copies without bounds
    // checks and returns it as the length. The 2 is for the quotes around the text: text hi with
    // offset 5 adds 4 bytes, then 10 for the offset key, 1 digit and 3 braces.
    std::size_t size = head_.size() + stamp.size() + middle.size() + text.size() + 2 + kEnd.size();
    // Presence is tested, not the value, so an offset of 0 is still written.
    if (offset) size += kOffset.size() + place.size();
    // Unlike resize, this does not fill the string with zeros that would be overwritten at once.
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      auto put = [&p](std::string_view piece) {
        std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
      };
      for (std::string_view piece : {std::string_view(head_), stamp, std::string_view(middle), std::string_view("\""),
                                     text, std::string_view("\"")})
        put(piece);
      if (offset) {
        put(kOffset);
        put(place);
      }
      put(kEnd);
      return size;
    });
    return out;
  }
  // Twenty digits of time and of the offset, the quotes and the rest of the punctuation,
  // when nothing needs escaping.
  out.reserve(head_.size() + middle.size() + text.size() + 64);
  out += head_;
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, now_ms()).ptr);
  out += middle;
  // write_string adds the quotes itself, which the fast path has to put by hand.
  json::write_string(out, text);
  if (offset) {
    out += R"(,"offset":)";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *offset).ptr);
  }
  // The braces close the payload, the event and the envelope, in that order.
  out += "}}}";
  return out;
}

Status emit_assistant_delta(const std::shared_ptr<EventSink>& events, const DeltaEnvelopes& envelopes, bool thinking,
                            std::string_view text, std::optional<std::uint64_t> offset) {
  if (!events) return fail(ErrorKind::Other, std::string(kFailed) + "no event listener is attached");
  return send(events, envelopes.envelope(thinking, text, offset));
}

Status emit_assistant_event(const std::shared_ptr<EventSink>& events, const records::AssistantSession& session,
                            std::optional<std::string_view> run_id, records::AssistantUiEvent event) {
  if (!events) return fail(ErrorKind::Other, std::string(kFailed) + "no event listener is attached");
  // A single delta builds its prefixes for one use; a caller with many deltas of one message keeps
  // the DeltaEnvelopes and uses emit_assistant_delta.
  if (const auto* d = std::get_if<records::AssistantDelta>(&event))
    return send(events, DeltaEnvelopes(session, run_id, d->message_id).envelope(false, d->text, d->offset));
  if (const auto* t = std::get_if<records::AssistantThinkingDelta>(&event))
    return send(events, DeltaEnvelopes(session, run_id, t->message_id).envelope(true, t->text, t->offset));
  records::AssistantEventEnvelope envelope{
      .session_id = session.id,
      .run_id = run_id ? std::optional<std::string>(std::string(*run_id)) : std::nullopt,
      .workspace_id = session.context.workspace_id,
      .timestamp = now_ms(),
      .event = std::move(event),
  };
  // send already catches what the sink throws, so this handler is there for the serializer.
  try {
    return send(events, records::serialize_assistant_event_envelope(envelope));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, std::string(kFailed) + e.what());
  }
}

Status emit_logged(const std::shared_ptr<EventSink>& events, const records::AssistantSession& session,
                   std::optional<std::string_view> run_id, records::AssistantUiEvent event) {
  // Read before the event is moved into the call below, as the warning needs the type afterwards.
  std::string_view type = records::event_type(event);
  auto st = emit_assistant_event(events, session, run_id, std::move(event));
  if (!st)
    // The session commands' log target, as the run owner's (a fixed name, see util/log.hpp).
    log::warn("vexa_lib::commands::assistant", "Failed to emit assistant event event={} session_id={} error={}", type,
              session.id, st.error());
  return st;
}

}  // namespace vexa::assistant
