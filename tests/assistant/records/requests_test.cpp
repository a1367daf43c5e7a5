/*
 * Pins how the session requests are read from JSON, which fields may be missing and which error
 * comes back, and how a page limit is brought into range. As with the records, an object or an
 * array of fields in order is accepted, and tables compare read_value's result with `ok` or the
 * error text.
 */
#include <gtest/gtest.h>

#include "assistant/records/requests.hpp"
#include "support/record_cases.hpp"

namespace vexa::assistant::records {
namespace requests_test {
namespace {

using vexa::testing::Case;
using vexa::testing::read_value;

// No field is required, so `{}` and `[]` both pass. A null kind counts as absent, but a null
// context is refused even though a missing one is filled with defaults.
TEST(SessionRequests, CreateSession) {
  const Case cases[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"(["interactive","T",{},"p"])", "ok"},
      {R"({"kind":null})", "ok"},
      {R"({"kind":"system"})", "unknown variant `system`, expected `interactive` or `background_job`"},
      {R"({"context":null})", "invalid type: null, expected struct SessionContext"},
      {R"({"context":{"toolScopes":{}}})", "invalid type: map, expected a sequence"},
      {R"([null,null,{},null,null])", "invalid length 5, expected fewer elements in array"},
      {R"([null,null,null])", "invalid type: null, expected struct SessionContext"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<CreateAssistantSessionRequest>(c.json), c.expected) << c.json;
  auto r = json::from_json<CreateAssistantSessionRequest>(nlohmann::json::object());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->kind);
  // Pins the size of the default list of blocked commands, so adding or removing one means
  // changing this number.
  EXPECT_EQ(r->context.execution.shell.blocked_command_prefixes.size(), 10u);
}

// Errors follow the order of reading: `{"answer":1}` fails on the wrong type before the missing
// `pendingId` is noticed, while `{}` reports the missing field.
TEST(SessionRequests, ToolCallsAndSubmittedInput) {
  const Case calls[] = {
      {R"({"sessionId":"s"})", "ok"},
      {R"(["s","r"])", "ok"},
      {R"(["s","r","x"])", "invalid length 3, expected fewer elements in array"},
      {R"({"runId":"r"})", "missing field `sessionId`"},
  };
  for (const auto& c : calls) EXPECT_EQ(read_value<ListToolCallsRequest>(c.json), c.expected) << c.json;
  const Case inputs[] = {
      {R"(["p","a"])", "ok"},
      {R"(["p"])", "invalid length 1, expected struct AssistantSubmitUserInputRequest with 4 elements"},
      {R"({"answer":1})", "invalid type: integer `1`, expected a string"},
      {R"({"answer":"a"})", "missing field `pendingId`"},
      {R"({})", "missing field `pendingId`"},
      {R"({"pendingId":"p","answer":"a","selectedOptionIndex":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"pendingId":"p","answer":"a","selectedOptionIndexes":[0,1.0]})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"pendingId":"p","answer":"a","selectedOptionIndexes":null})", "ok"},
      {R"({"pendingId":"p","answer":"a","selectedOptionIndexes":[]})", "ok"},
  };
  for (const auto& c : inputs) EXPECT_EQ(read_value<AssistantSubmitUserInputRequest>(c.json), c.expected) << c.json;
}

// Reading accepts the whole unsigned 32-bit range for the limit and leaves it to page_limit to
// narrow it.
TEST(SessionRequests, MessagePages) {
  const Case cases[] = {
      {R"({"sessionId":"s"})", "ok"},
      {R"(["s",null,null,true])", "ok"},
      {R"({"sessionId":"s","limit":4294967295})", "ok"},
      {R"({"sessionId":"s","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"sessionId":"s","includeAncestors":null})", "invalid type: null, expected a boolean"},
      {R"({"sessionId":"s","before":"m"})", "invalid type: string \"m\", expected struct AssistantMessageCursor"},
      {R"({"sessionId":"s","before":["s",1]})",
       "invalid length 2, expected struct AssistantMessageCursor with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<LoadSessionMessagesPageRequest>(c.json), c.expected) << c.json;

  // The table only shows that the array form is accepted; this confirms that its fourth element
  // sets include_ancestors.
  auto r = json::from_json<LoadSessionMessagesPageRequest>(nlohmann::json::parse(R"(["s",null,null,true])"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->include_ancestors);

  struct LimitCase {
    std::optional<std::uint32_t> given;
    std::uint32_t used;
  };
  // No limit means 100, and a given one is held between 1 and 500: 0 becomes 1, 500 stays, 501
  // becomes 500.
  for (auto c : {LimitCase{std::nullopt, 100}, LimitCase{0, 1}, LimitCase{1, 1}, LimitCase{500, 500},
                 LimitCase{501, 500}, LimitCase{4294967295u, 500}}) {
    LoadSessionMessagesPageRequest req{"s", std::nullopt, c.given, false};
    EXPECT_EQ(page_limit(req), c.used);
  }
}

}  // namespace
}  // namespace requests_test
}  // namespace vexa::assistant::records
