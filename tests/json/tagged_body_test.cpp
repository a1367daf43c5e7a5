#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "support/json_cases.hpp"

// A tagged variant's body is read from its buffered members: surplus elements, plain
// enumerations and the place where a body's error is reported follow from that.
namespace vexa::json {
namespace tagged_body_test {
namespace {

enum class Level { Low, High };
struct Pick {
  Level level = Level::Low;
  std::string note;
};
struct Entry {
  std::string key;
  bool flag = false;
};
struct Hold {
  std::vector<Entry> entries;
};
struct Skip {};
using Choice = std::variant<Pick, Hold, Skip>;
struct Outer {
  Choice choice;
  std::vector<Choice> list;
  Level level = Level::Low;
};

}  // namespace
}  // namespace tagged_body_test

template <>
inline constexpr auto describe<tagged_body_test::Level> =
    enumeration<tagged_body_test::Level>("Level", {"low", "high"});
template <>
inline constexpr auto describe<tagged_body_test::Pick> = record<tagged_body_test::Pick>(
    "Pick", req("level", &tagged_body_test::Pick::level), req("note", &tagged_body_test::Pick::note));
template <>
inline constexpr auto describe<tagged_body_test::Entry> = record<tagged_body_test::Entry>(
    "Entry", req("key", &tagged_body_test::Entry::key), def("flag", &tagged_body_test::Entry::flag));
template <>
inline constexpr auto describe<tagged_body_test::Hold> =
    record<tagged_body_test::Hold>("Hold", def("entries", &tagged_body_test::Hold::entries));
template <>
inline constexpr auto describe<tagged_body_test::Skip> = record<tagged_body_test::Skip>("Skip");
template <>
inline constexpr auto describe<tagged_body_test::Choice> = tagged<tagged_body_test::Choice>(
    "Choice", "kind", alt<tagged_body_test::Pick>("pick", "Pick"), alt<tagged_body_test::Hold>("hold", "Hold"),
    alt<tagged_body_test::Skip>("skip", "Skip"));
template <>
inline constexpr auto describe<tagged_body_test::Outer> = record<tagged_body_test::Outer>(
    "Outer", def("choice", &tagged_body_test::Outer::choice), def("list", &tagged_body_test::Outer::list),
    def("level", &tagged_body_test::Outer::level));

namespace tagged_body_test {
namespace {

using testing::Case;

TEST(TaggedBodies, SurplusElementsAndEnumerationsFollowTheBufferedRules) {
  const Case cases[] = {
      {R"(["pick","low","n","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["hold",[["k",true,1]]])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["hold",[],1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["skip",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"({"kind":"pick","level":{"high":{}},"note":""})", "ok"},
      {R"({"kind":"pick","level":{"high":{"a":1}},"note":""})", "invalid type: map, expected unit"},
      {R"({"kind":"pick","level":{},"note":""})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::from_value_message<Choice>(c.json), c.expected) << c.json;

  // Outside a body an empty object is no unit and the usual surplus texts hold.
  EXPECT_EQ(testing::from_value_message<Outer>(R"({"level":{"high":{}}})"), "invalid type: map, expected unit");
  EXPECT_EQ(testing::from_value_message<Entry>(R"(["k",true,1])"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(testing::from_text_message<Entry>(R"(["k",true, "long"])"), "trailing characters at line 1 column 12");
  EXPECT_EQ(
      testing::from_text_message<Outer>(R"({"choice":{"kind":"pick","level":{"high":null,"low":null},"note":""}})"),
      "invalid value: map, expected map with a single key at line 1 column 69");
}

TEST(TaggedBodies, TextErrorsInsideABodyAreReportedWhereTheEnclosingContainerCloses) {
  const Case cases[] = {
      // In an object: after the whitespace and the closing brace that follow the value.
      {R"({"choice":{"kind":"pick","level":"low"}})", "missing field `note` at line 1 column 40"},
      {"{\"choice\":{\"kind\":\"pick\",\"level\":\"low\"} \n }", "missing field `note` at line 2 column 2"},
      {R"({"choice":{"kind":"pick","level":"low"} ,"level":"low"})", "missing field `note` at line 1 column 40"},
      // In an array: after a closing bracket, or after the comma and whitespace.
      {R"({"list":[["skip",1]]})", "invalid length 1, expected 0 elements in sequence at line 1 column 20"},
      {R"({"list":[["skip",1], {"kind":"skip"}]})",
       "invalid length 1, expected 0 elements in sequence at line 1 column 21"},
      // Nested records inside a body are part of it.
      {R"({"choice":{"kind":"hold","entries":[{"flag":true}]}})", "missing field `key` at line 1 column 52"},
      // The tag itself is read in place.
      {R"({"choice":{"kind":"none","level":"low"}})",
       "unknown variant `none`, expected one of `pick`, `hold`, `skip` at line 1 column 24"},
      {R"({"choice":{"level":"low"}})", "missing field `kind` at line 1 column 25"},
      {R"({"choice":{"kind":"pick","kind":5}})", "duplicate field `kind` at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::from_text_message<Outer>(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace tagged_body_test
}  // namespace vexa::json
