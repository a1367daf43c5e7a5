/*
 * Checks how a user's decisions are read from JSON and matched to the command they answer. Tables
 * of inputs run through a typed reader, and each gives "ok" or the exact error text, so the
 * wording and the choice of which error comes first are both fixed here. Decisions may be written
 * as an object with a `kind` or as a list that starts with it. The last test takes parsed lists
 * and compares their length with the number of command segments.
 */
#include <gtest/gtest.h>

#include "assistant/decisions/decisions.hpp"
#include "support/json_cases.hpp"

namespace vexa::assistant::tools {
namespace decisions_test {
namespace {

using vexa::testing::Case;
using vexa::testing::from_value_message;
using vexa::testing::value_of;

TEST(UserDecisions, PathGrantDecisions) {
  // In the list form the leading kind is not counted: ["deny","/x"] has length 1, and
  // ["allowAlways",…,"agent",1] has length 4 where 3 are allowed. The object form ignores fields a
  // kind does not use, so "deny" may carry a path. `access` may be a word or an object with that
  // word as its single key and null or {} as its value.
  const Case cases[] = {
      {R"({"kind":"deny","path":"/x","access":"read_only"})", "ok"},
      {R"(["deny"])", "ok"},
      {R"(["deny","/x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"allow"})", "unknown variant `allow`, expected one of `deny`, `allowOnce`, `allowAlways`"},
      {R"({"kind":"AllowOnce","path":"/x","access":"read_only"})",
       "unknown variant `AllowOnce`, expected one of `deny`, `allowOnce`, `allowAlways`"},
      {R"({"kind":"allowOnce","path":"/x"})", "missing field `access`"},
      {R"({"kind":"allowOnce","path":"/x","access":"read_only","scope":"agent"})", "ok"},
      {R"({"kind":"allowAlways","path":"/x","access":"read_write"})", "missing field `scope`"},
      {R"({"kind":"allowAlways","path":"/x","access":"read_write","scope":"workspace"})",
       "unknown variant `workspace`, expected `agent`"},
      {R"({"kind":"allowAlways","path":"/x","access":"read_write","scope":""})",
       "unknown variant ``, expected `agent`"},
      {R"({"kind":"allowOnce","path":"/x","access":{"read_only":null}})", "ok"},
      {R"({"kind":"allowOnce","path":"/x","access":{"read_only":{}}})", "ok"},
      {R"({"kind":"allowOnce","path":"/x","access":{"read_only":true}})",
       "invalid type: boolean `true`, expected unit"},
      {R"({"kind":"allowOnce","path":"/x","access":{"read_only":null,"read_write":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"allowOnce","path":"/x","access":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":"allowOnce","path":"/x","access":"READ_ONLY"})",
       "unknown variant `READ_ONLY`, expected `read_only` or `read_write`"},
      {R"({"kind":"allowOnce","path":"/x","access":[1]})", "invalid type: sequence, expected string or map"},
      // `access` sorts before `path`.
      {R"({"kind":"allowOnce","path":null,"access":"rw"})",
       "unknown variant `rw`, expected `read_only` or `read_write`"},
      {R"(["allowOnce","/x","read_only"])", "ok"},
      {R"(["allowOnce","/x"])",
       "invalid length 1, expected struct variant PathGrantDecision::AllowOnce with 2 elements"},
      {R"(["allowAlways","/x","read_write","agent"])", "ok"},
      {R"(["allowAlways","/x","read_write","agent",1])", "invalid length 4, expected 3 elements in sequence"},
      {R"("deny")", "invalid type: string \"deny\", expected internally tagged enum PathGrantDecision"},
      {R"({"path":"/x"})", "missing field `kind`"},
  };
  // The JSON text is printed with a mismatch, because the table has no case names.
  for (const auto& c : cases) EXPECT_EQ(from_value_message<decisions::PathGrantDecision>(c.json), c.expected) << c.json;
  // Here `kind` stands after `path`, so the reader cannot depend on it coming first.
  auto d = value_of<decisions::PathGrantDecision>(
      R"({"path":"/a","kind":"allowAlways","scope":"agent","access":"read_write"})");
  // An "ok" in the table only shows that the text was accepted; these checks show that it became
  // the right alternative with the right access.
  ASSERT_TRUE(std::holds_alternative<decisions::AllowAlwaysPathGrant>(d));
  EXPECT_EQ(std::get<decisions::AllowAlwaysPathGrant>(d).access, config::FilesystemPathAccess::ReadWrite);
}

TEST(UserDecisions, SegmentDecisionLists) {
  // One bad element fails the whole list, even after a good one. When both fields are missing
  // `scope` is reported, and when both have the wrong type `prefix` is. An empty prefix and an
  // empty list are accepted at this stage; the length is checked separately below.
  const Case cases[] = {
      {R"([{"kind":"allowOnce"},{"prefix":"git status","scope":"agent","kind":"allowAlways"}])", "ok"},
      {R"([])", "ok"},
      {R"({"kind":"allowOnce"})", "invalid type: map, expected a sequence"},
      {R"([{"kind":"allowOnce"},{"kind":"denyAlways","scope":"agent"}])", "missing field `prefix`"},
      {R"([{"kind":"denyAlways"}])", "missing field `scope`"},
      {R"([{"kind":"denyAlways","scope":"agent","prefix":""}])", "ok"},
      {R"([{"kind":"allow"}])",
       "unknown variant `allow`, expected one of `allowOnce`, `allowAlways`, `denyOnce`, `denyAlways`"},
      {R"([["denyAlways","agent"]])",
       "invalid length 1, expected struct variant SegmentDecision::DenyAlways with 2 elements"},
      {R"([["allowAlways"]])",
       "invalid length 0, expected struct variant SegmentDecision::AllowAlways with 2 elements"},
      {R"([{"kind":"allowAlways","prefix":1,"scope":2}])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_value_message<std::vector<decisions::SegmentDecision>>(c.json), c.expected) << c.json;
}

// The count must match exactly. Reading accepts a list of whatever length, so this check is what
// stops a segment from going without a decision.
TEST(UserDecisions, ADecisionListMustAnswerEverySegment) {
  auto two = value_of<std::vector<decisions::SegmentDecision>>(R"([{"kind":"allowOnce"},{"kind":"allowOnce"}])");
  EXPECT_TRUE(check_decisions_match_segments(two, 2));
  // A view of the first element gives a list of one against two segments, so the message reads
  // "(2), got 1".
  auto short_list = check_decisions_match_segments(std::span(two).first(1), 2);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().text, "Expected one decision per command segment (2), got 1");
  // Too many decisions are refused as well: two for one segment.
  EXPECT_FALSE(check_decisions_match_segments(two, 1));
  // An empty brace list has no type through which the compiler could find the function, so this
  // call names the namespace. The empty list, which reads without error, fails here.
  EXPECT_FALSE(decisions::check_decisions_match_segments({}, 1));
}

}  // namespace
}  // namespace decisions_test
}  // namespace vexa::assistant::tools
