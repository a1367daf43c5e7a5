/*
 * Checks how stored messages are turned into the message sequence sent to a provider. Small
 * builders make histories, normalize_provider_history() converts them, and shape() flattens the
 * outcome into one line that can be compared with a literal. One table covers merging, reordering,
 * splitting and dropping; two further tests check that the input is left alone and that tool names
 * are rewritten on the way out.
 */
#include <gtest/gtest.h>

#include "assistant/engine/history.hpp"

namespace vexa::assistant {
namespace history_test {
namespace {

using records::AssistantMessage;
using records::ContentPart;
using records::MessageRole;

// Gives each built message its own id. The expected strings contain no message ids, so the order
// in which cases are built doesn't matter.
int g_next = 0;

AssistantMessage message(MessageRole role, std::vector<ContentPart> parts) {
  AssistantMessage m;
  m.id = "m" + std::to_string(++g_next);
  m.session_id = "s";
  m.role = role;
  m.content = std::move(parts);
  return m;
}
AssistantMessage user(std::string text) { return message(MessageRole::User, {records::TextPart{std::move(text)}}); }
AssistantMessage assistant(std::string text) {
  return message(MessageRole::Assistant, {records::TextPart{std::move(text)}});
}
// One assistant message with one tool call per id: calls({"c1", "c2"}) stands for parallel calls
// in a single turn, while two calls() in a row are two turns that have to be merged.
AssistantMessage calls(std::vector<std::string> ids) {
  std::vector<ContentPart> parts;
  for (auto& id : ids) parts.push_back(records::ToolUsePart{id, "t", nlohmann::json::object()});
  return message(MessageRole::Assistant, std::move(parts));
}
// One tool message that may carry several results; normalisation is expected to split it into one
// message per result.
AssistantMessage results(std::vector<std::string> ids) {
  std::vector<ContentPart> parts;
  for (auto& id : ids) parts.push_back(records::ToolResultPart{id, "ok", std::nullopt, std::nullopt});
  return message(MessageRole::Tool, std::move(parts));
}
records::ImagePart image(std::string id) {
  return records::ImagePart{std::move(id), ".vexa/images/x.png", "image/png"};
}

// "user:a|b" — role, then each part: text, "<use:id>", "<result:id>", "<image:id>", "<think>".
std::string shape(const std::vector<providers::ProviderMessage>& out) {
  std::string s;
  for (const auto& m : out) {
    // A message without parts shows as a bare "assistant:", which is how the cases spell a turn
    // that was kept although it became empty.
    if (!s.empty()) s += " / ";
    s += std::string(m.role == MessageRole::User        ? "user"
                     : m.role == MessageRole::Assistant ? "assistant"
                     : m.role == MessageRole::Tool      ? "tool"
                                                        : "system") +
         ":";
    bool first = true;
    for (const auto& p : m.content) {
      if (!first) s += "|";
      first = false;
      // Part types not tested for here fall to the last branch and print as "<think>". Ids are
      // printed as they stand after normalisation, so a renamed call shows its new id.
      if (const auto* t = std::get_if<records::TextPart>(&p)) s += t->text;
      else if (const auto* u = std::get_if<records::ToolUsePart>(&p)) s += "<use:" + u->tool_call_id + ">";
      else if (const auto* r = std::get_if<records::ToolResultPart>(&p)) s += "<result:" + r->tool_call_id + ">";
      else if (const auto* i = std::get_if<records::ImagePart>(&p)) s += "<image:" + i->id + ">";
      else s += "<think>";
    }
  }
  return s;
}

// Results follow their call, not their stored place. With calls c1, user "u", calls c2 and then
// results c2 and c1 in one message, the result for c1 moves up in front of "u" and the one for c2
// stays behind its own call. A result without a call disappears, and so does a call without a
// result.
TEST(ProviderHistory, RepairsEveryBrokenShape) {
  struct Case {
    const char* name;
    // Passed to the normaliser in stored order, which may differ from the order the provider has
    // to see.
    std::vector<AssistantMessage> history;
    const char* expected;
  };
  // Two cases are easy to misread. Losing its only call leaves an assistant turn empty: it is
  // removed at the opening of the history but kept as "assistant:" after a user turn. And a call
  // stored as "c1-2" with "c1" in its fourth field goes out as "c1", together with its result,
  // although an earlier call in that history already used "c1".
  Case cases[] = {
      {"consecutive users merge", {user("a"), user("b")}, "user:a\n\nb"},
      {"multi-part user joins with one break",
       {user(""), message(MessageRole::User, {records::TextPart{"x"}, records::TextPart{"y"}})},
       "user:x\ny"},
      {"merged user keeps the later message's images",
       {user("look"), message(MessageRole::User, {image("i1")})},
       "user:look|<image:i1>"},
      {"unmerged images keep their place",
       {message(MessageRole::User, {image("i1"), records::TextPart{"t"}})},
       "user:<image:i1>|t"},
      {"empty placeholder dropped",
       {user("q"), message(MessageRole::Assistant, {records::ThinkingPart{"", "sig"}}), assistant("a")},
       "user:q / assistant:a"},
      {"result moves before a user typed meanwhile",
       {user("q"), calls({"c1"}), user("more"), results({"c1"})},
       "user:q / assistant:<use:c1> / tool:<result:c1> / user:more"},
      {"results keep their stored order",
       {calls({"c1", "c2"}), results({"c2"}), results({"c1"})},
       "user:(The conversation continues from earlier messages.) / assistant:<use:c1>|<use:c2> / tool:<result:c2> / tool:<result:c1>"},
      {"orphan result dropped", {user("q"), results({"c9"})}, "user:q"},
      {"tool message without result dropped",
       {user("q"), message(MessageRole::Tool, {records::TextPart{"?"}})},
       "user:q"},
      {"orphan tool_use stripped", {user("q"), calls({"c1"})}, "user:q / assistant:"},
      {"consecutive assistants merge",
       {user("q"), assistant("partial"), assistant("next")},
       "user:q / assistant:partial|next"},
      {"one entry per result of a multi-result message",
       {calls({"c1"}), calls({"c2"}), results({"c1", "c2"})},
       "user:(The conversation continues from earlier messages.) / assistant:<use:c1>|<use:c2> / tool:<result:c1> / tool:<result:c2>"},
      {"each result finds its own call",
       {calls({"c1"}), user("u"), calls({"c2"}), results({"c2", "c1"})},
       "user:(The conversation continues from earlier messages.) / assistant:<use:c1> / tool:<result:c1> / user:u / assistant:<use:c2> / tool:<result:c2>"},
      {"system messages never merge",
       {message(MessageRole::System, {records::TextPart{"s"}}), user("q")},
       "system:s / user:q"},
      {"a history opening with the assistant gets a user turn first, after the system messages",
       {message(MessageRole::System, {records::TextPart{"summary"}}), calls({"c1"}), results({"c1"}), user("q")},
       "system:summary / user:(The conversation continues from earlier messages.) / assistant:<use:c1> / tool:<result:c1> / user:q"},
      {"a call stored under another id is answered under the model's own",
       {user("q"), calls({"c1"}), results({"c1"}),
        message(MessageRole::Assistant, {records::ToolUsePart{"c1-2", "t", nlohmann::json::object(), "c1"}}),
        results({"c1-2"})},
       "user:q / assistant:<use:c1> / tool:<result:c1> / assistant:<use:c1> / tool:<result:c1>"},
      {"an opening assistant turn left empty goes, later ones stay",
       {calls({"c1"}), user("q"), calls({"c2"}), user("r")},
       "user:q / assistant: / user:r"},
      {"an opening empty turn before a summary: the note follows the system messages",
       {message(MessageRole::System, {records::TextPart{"s"}}), calls({"c1"}),
        message(MessageRole::System, {records::TextPart{"t"}}), calls({"c2"}), results({"c2"})},
       "system:s / system:t / user:(The conversation continues from earlier messages.) / assistant:<use:c2> / tool:<result:c2>"},
  };
  // EXPECT keeps the loop going after a mismatch, so one run reports all failing cases by name.
  for (auto& c : cases) {
    auto once = normalize_provider_history(c.history);
    EXPECT_EQ(shape(once), c.expected) << c.name;
  }
}

TEST(ProviderHistory, StoredMessagesAreNotChanged) {
  // Two user messages in a row force a merge. Appending the image to the stored first message
  // would raise its part count from 1 to 2, which the comparison with the copy would catch.
  std::vector<AssistantMessage> h{user("a"), message(MessageRole::User, {image("i")})};
  auto before = h;
  normalize_provider_history(h);
  // Has to be an ASSERT, since the lines below index into h.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].content.size(), before[0].content.size());
  EXPECT_EQ(std::get<records::TextPart>(h[0].content[0]).text, "a");
}

// A call a CLI agent made through our local MCP server is stored under the name it gave
// ("mcp__vexa__fs_read"); an HTTP model is offered the tool as "fs_read" and sees it so.
TEST(ProviderHistory, CallsOfTheLocalServerAreSentUnderTheToolsOwnNames) {
  // Only the complete prefix "mcp__vexa__" is cut: "mcp__vexa__fs_read" loses 11 characters and
  // becomes "fs_read". Another server's prefix stays, and "mcp__vexaX" stays because the closing
  // underscores are absent.
  struct Case {
    const char* stored;
    const char* sent;
  } cases[] = {
      {"mcp__vexa__fs_read", "fs_read"},
      {"mcp__other__fs_read", "mcp__other__fs_read"},
      {"fs_read", "fs_read"},
      {"mcp__vexaX", "mcp__vexaX"},
  };
  for (const auto& c : cases) {
    auto use = [&](std::string id) { return records::ToolUsePart{std::move(id), c.stored, nlohmann::json::object()}; };
    // The first call opens an assistant entry, the second is merged into it.
    std::vector<AssistantMessage> h{user("go"), message(MessageRole::Assistant, {use("c1")}),
                                    message(MessageRole::Assistant, {use("c2")}), results({"c1", "c2"})};
    auto out = normalize_provider_history(h);
    // Stops at a wrong shape, because the next line relies on out[1] being the merged assistant
    // turn and on its parts being tool calls; std::get would throw on another type.
    ASSERT_EQ(shape(out), "user:go / assistant:<use:c1>|<use:c2> / tool:<result:c1> / tool:<result:c2>") << c.stored;
    for (const auto& p : out[1].content) EXPECT_EQ(std::get<records::ToolUsePart>(p).tool_name, c.sent) << c.stored;
    // The rename belongs to the outgoing copy only; the stored message keeps the name the agent
    // gave.
    EXPECT_EQ(std::get<records::ToolUsePart>(h[1].content[0]).tool_name, c.stored);
  }
}

}  // namespace
}  // namespace history_test
}  // namespace vexa::assistant
