/*
 * Checks the JSON envelopes that carry assistant events to the event sink. The tests emit through
 * the sink of a TestApp and read the recorded items back, so the assertions apply to what was
 * really sent. One test covers the optional keys and the refusal without a sink; the other holds
 * both delta paths, the general emitter and the kept envelopes, to the text of the record
 * serializer.
 */
#include <gtest/gtest.h>

#include "assistant/events/events.hpp"
#include "support/test_app.hpp"

namespace vexa::assistant {
namespace events_test {
namespace {

TEST(AssistantEvents, EnvelopeCarriesSessionRunAndWorkspace) {
  vexa::testing::TestApp app;
  records::AssistantSession s;
  s.id = "s1";
  ASSERT_TRUE(emit_assistant_event(app.state().events, s, std::nullopt, records::MessageDeleted{"m1"}));
  // Set between the two emits, so the first envelope has neither run nor workspace and the second
  // has both. An absent value must leave its key out, not write null.
  s.context.workspace_id = "ws";
  ASSERT_TRUE(emit_assistant_event(app.state().events, s, "r1", records::AssistantDelta{"m2", "hi"}));
  auto items = app.events().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "assistant://event");
  auto first = nlohmann::json::parse(items[0].json);
  EXPECT_FALSE(first.contains("runId"));
  EXPECT_FALSE(first.contains("workspaceId"));
  EXPECT_EQ(first["event"], (nlohmann::json{{"type", "message_deleted"}, {"payload", {{"message_id", "m1"}}}}));
  auto second = nlohmann::json::parse(items[1].json);
  EXPECT_EQ(second["runId"], "r1");
  EXPECT_EQ(second["workspaceId"], "ws");
  // Not strictly greater, because both emits can fall on the same clock reading.
  EXPECT_GE(second["timestamp"].get<std::int64_t>(), first["timestamp"].get<std::int64_t>());

  // A null sink has to come back as an error value with this prefix.
  std::shared_ptr<EventSink> none;
  auto refused = emit_assistant_event(none, s, "r1", records::MessageDeleted{"m1"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Failed to emit assistant event: "));
}

TEST(AssistantEvents, DeltaEnvelopesReadLikeTheRecordWriter) {
  vexa::testing::TestApp app;
  records::AssistantSession s;
  // The quote makes the session id itself need escaping, as the newline, quotes and control byte
  // below do for the text.
  s.id = "s\"1";
  for (bool with_workspace : {false, true}) {
    if (with_workspace) s.context.workspace_id = "ws";
    for (auto run : {std::optional<std::string_view>(), std::optional<std::string_view>("r1")}) {
      // Offsets cover the default, 2^64 - 1, which a signed or double conversion would change, and
      // an explicit 0.
      for (records::AssistantUiEvent e :
           {records::AssistantUiEvent(records::AssistantDelta{"m", "a\n\"b\" \xC3\xA9"}),
            records::AssistantUiEvent(records::AssistantDelta{"m", "c", 18446744073709551615u}),
            records::AssistantUiEvent(records::AssistantThinkingDelta{"m", "\x01"}),
            records::AssistantUiEvent(records::AssistantThinkingDelta{"m", "", 0})}) {
        // Through the one emitter, and through the envelopes a streamed message keeps.
        const auto* d = std::get_if<records::AssistantDelta>(&e);
        const auto* t = std::get_if<records::AssistantThinkingDelta>(&e);
        // Exactly one of d and t is non-null here, so t also tells the emitter whether this is a
        // thinking delta.
        const DeltaEnvelopes kept(s, run, d ? d->message_id : t->message_id);
        for (bool from_kept : {false, true}) {
          ASSERT_TRUE(from_kept ? emit_assistant_delta(app.state().events, kept, t != nullptr, d ? d->text : t->text,
                                                       d ? d->offset : t->offset)
                                : emit_assistant_event(app.state().events, s, run, e));
          auto sent = nlohmann::json::parse(app.events().items().back().json);
          // The timestamp is copied from the sent envelope since it can't be predicted. The rest
          // is compared as raw text, so key order and escaping must match too.
          records::AssistantEventEnvelope expected{s.id, run ? std::optional<std::string>(*run) : std::nullopt,
                                                   s.context.workspace_id, sent["timestamp"].get<std::int64_t>(), e};
          EXPECT_EQ(app.events().items().back().json, records::serialize_assistant_event_envelope(expected));
        }
      }
    }
  }
}

}  // namespace
}  // namespace events_test
}  // namespace vexa::assistant
