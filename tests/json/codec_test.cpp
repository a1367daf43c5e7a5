/*
 * Drives the JSON codec through small records, an enumeration and a tagged variant, and pins the
 * exact error text and the exact output. The same tables are read by two routes: value_error
 * parses a whole tree and then converts it, so its messages carry no position, while text_error
 * converts straight from text and its messages end in a line and column. The describe
 * specialisations belong to vexa::json and must come before the tests that instantiate readers for
 * these types, which is why the test namespace closes and reopens around them. Later tests go
 * below the tables, to parsing, element sinks, string writing and buffer sizes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace vexa::json {
namespace codec_test {
namespace {

// The enumerators pair by position with the names in the table below, so reordering one without
// the other changes which value a name reads as.
enum class Access { ReadOnly, ReadWrite };
struct Grant {
  std::string path;
  Access access = Access::ReadOnly;
  std::optional<std::string> note;
};
// Just `limit` is required. The other members keep the values given here when the text leaves them
// out, as `{"limit":5}` does.
struct Limits {
  std::uint64_t limit = 0;
  std::uint32_t small = 0;
  bool flag = false;
  std::vector<std::string> tags;
};
struct Strict {
  std::string label;
  std::optional<std::string> description;
};
struct Interval {
  std::uint32_t minutes = 0;
};
struct Cron {
  std::string expression;
  std::string timezone;
};
struct Manual {};
using Sched = std::variant<Interval, Cron, Manual>;

}  // namespace
}  // namespace codec_test

template <>
inline constexpr auto describe<codec_test::Access> =
    enumeration<codec_test::Access>("Access", {"read_only", "read_write"});
// The order of this table is also the order of the array form and of the written members. The
// record name shows up in messages such as "expected struct Grant with 3 elements". With skip_none
// an empty `note` is left out of the output instead of being written as null.
template <>
inline constexpr auto describe<codec_test::Grant> =
    record<codec_test::Grant>("Grant", req("path", &codec_test::Grant::path), req("access", &codec_test::Grant::access),
                              opt("note", &codec_test::Grant::note).skip_none());
// usize() changes the type named in errors: a bad `limit` is told "expected usize", while the
// 32-bit `small` is told "expected u32". A member given with def may be absent, but a null for it
// is still refused, as the `flag` case shows.
template <>
inline constexpr auto describe<codec_test::Limits> = record<codec_test::Limits>(
    "Limits", req("limit", &codec_test::Limits::limit).usize(), def("small", &codec_test::Limits::small),
    def("flag", &codec_test::Limits::flag), def("tags", &codec_test::Limits::tags));
// A closed record refuses members its table does not name, where a plain record such as Grant
// passes over them.
template <>
inline constexpr auto describe<codec_test::Strict> = closed_record<codec_test::Strict>(
    "Strict", req("label", &codec_test::Strict::label), opt("description", &codec_test::Strict::description));
template <>
inline constexpr auto describe<codec_test::Interval> =
    record<codec_test::Interval>("Interval", req("intervalMinutes", &codec_test::Interval::minutes));
template <>
inline constexpr auto describe<codec_test::Cron> = record<codec_test::Cron>(
    "Cron", req("expression", &codec_test::Cron::expression), req("timezone", &codec_test::Cron::timezone));
template <>
inline constexpr auto describe<codec_test::Manual> = record<codec_test::Manual>("Manual");
// The first string of each alternative is the tag as written in JSON and is matched with its case.
// The second is the name used in messages, as in "struct variant Sched::Cron".
template <>
inline constexpr auto describe<codec_test::Sched> =
    tagged<codec_test::Sched>("Sched", "type", alt<codec_test::Interval>("interval", "Interval"),
                              alt<codec_test::Cron>("cron", "Cron"), alt<codec_test::Manual>("manual", "Manual"));

namespace codec_test {
namespace {

// Takes the two-step route: text to tree in Mode::Value, then tree to T. The text must be
// well-formed JSON, because a syntax error fails the test here instead of being returned; only
// conversion errors come back as text.
template <class T>
std::string value_error(std::string_view text) {
  auto doc = parse(text, Mode::Value);
  EXPECT_TRUE(doc) << doc.error();
  auto r = from_node<T>(doc->root);
  return r ? std::string("ok") : r.error().text;
}

// Takes the one-step route, so syntax errors and conversion errors both come back as text, with
// the position appended.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string("ok") : r.error().text;
}

TEST(JsonRecords, ValueErrorsFollowTheRules) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // In the array form `path` and `access` are needed and `note` may be missing, so two elements
  // read and one does not, yet the message counts all 3 members of the table. An enumeration may
  // also be a map with one key whose value is null. The last case shows that this route accepts a
  // repeated key and ignores `Path`, which differs from `path` by case.
  const Case cases[] = {
      {R"({"path":"a","access":"read_only"})", "ok"},
      {R"({"access":"read_only"})", "missing field `path`"},
      {R"({"path":null,"access":"read_only"})", "invalid type: null, expected a string"},
      {R"({"path":"a","access":"READ_ONLY"})", "unknown variant `READ_ONLY`, expected `read_only` or `read_write`"},
      {R"({"path":"a","access":{"read_only":null}})", "ok"},
      {R"({"path":"a","access":{"read_only":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"path":"a","access":{}})", "invalid value: map, expected map with a single key"},
      {R"({"path":"a","access":5})", "invalid type: integer `5`, expected string or map"},
      {R"(["a"])", "invalid length 1, expected struct Grant with 3 elements"},
      {R"(["a","read_write"])", "ok"},
      {R"(["a","read_write",null,1])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Grant with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Grant"},
      {R"(null)", "invalid type: null, expected struct Grant"},
      {R"({"path":"a","path":"b","access":"read_only","Path":1})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Grant>(c.json), c.expected) << c.json;
}

TEST(JsonRecords, IntegersListsAndOrder) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // 4294967296 is one more than the largest 32-bit unsigned value, so `small` refuses it as an
  // invalid value, not as a wrong type; 5.0 is a wrong type even though it is whole. Where both
  // `limit` and `flag` are bad, the error is the one for `flag`, although `limit` comes first in
  // both the text and the table.
  const Case cases[] = {
      {R"({"limit":5})", "ok"},
      {R"({"limit":5.0})", "invalid type: floating point `5.0`, expected usize"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":"5"})", "invalid type: string \"5\", expected usize"},
      {R"({"limit":1,"small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"limit":"x","flag":"y"})", "invalid type: string \"y\", expected a boolean"},
      {R"({"limit":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"limit":1,"tags":{}})", "invalid type: map, expected a sequence"},
      {R"([1])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Limits>(c.json), c.expected) << c.json;
}

TEST(JsonRecords, ClosedRecordsRefuseUnknownMembersFirst) {
  // This object also lacks the required `label`; the unknown member is the error that must be
  // reported.
  EXPECT_EQ(value_error<Strict>(R"({"zzz":1})"), "unknown field `zzz`, expected `label` or `description`");
  EXPECT_EQ(value_error<Strict>(R"({"label":"x"})"), "ok");
}

TEST(JsonRecords, TaggedEnumerations) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // The tag may stand anywhere in an object but must be the first element of an array. It is not
  // counted in the body's length: `["cron","x"]` leaves 1 element where Cron needs 2. Manual has
  // no members, so an extra object member is ignored, while an extra array element is an error.
  const Case cases[] = {
      {R"({"type":"interval","intervalMinutes":5})", "ok"},
      {R"({"intervalMinutes":5,"type":"interval"})", "ok"},
      {R"({"intervalMinutes":5})", "missing field `type`"},
      {R"({"type":"Interval"})", "unknown variant `Interval`, expected one of `interval`, `cron`, `manual`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("interval")", "invalid type: string \"interval\", expected internally tagged enum Sched"},
      {R"({"type":"cron","expression":"* * * * *"})", "missing field `timezone`"},
      {R"(["cron","x"])", "invalid length 1, expected struct variant Sched::Cron with 2 elements"},
      {R"([])", "missing field `type`"},
      {R"({"type":"manual","secret":"x"})", "ok"},
      {R"(["manual",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Sched>(c.json), c.expected) << c.json;
  // The tag sits between the members here, and writing puts it first, followed by the members in
  // table order, so a round trip does not keep the order of the input.
  auto k = from_text<Sched>(R"({"expression":"0 9 * * *","type":"cron","timezone":"UTC"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(to_compact(*k), R"({"type":"cron","expression":"0 9 * * *","timezone":"UTC"})");
}

// Columns count from 1 and point at the last byte the reader took. In the first case the key,
// colon and value fill columns 2 to 21, so the missing field is found at the closing brace in
// column 22. A repeated key is refused here, at its closing quote, though the tree route accepts
// one. A surplus array element and a number given for an enumeration also have other messages than
// on the tree route.
TEST(JsonText, ErrorsCarryPositions) {
  EXPECT_EQ(text_error<Grant>("{\"access\":\"read_only\"}"), "missing field `path` at line 1 column 22");
  EXPECT_EQ(text_error<Grant>("{\"path\":\"a\",\n\"path\":\"b\"}"), "duplicate field `path` at line 2 column 6");
  EXPECT_EQ(text_error<Grant>("{\"path\":1}"), "invalid type: integer `1`, expected a string at line 1 column 9");
  EXPECT_EQ(text_error<Grant>("{\"path\":\"a\",\"access\":\"read_only\"} x"),
            "trailing characters at line 1 column 35");
  EXPECT_EQ(text_error<Grant>("[\"a\",\"read_only\",null,1]"), "trailing characters at line 1 column 23");
  EXPECT_EQ(text_error<Grant>("{\"path\":\"a\",\"access\":5}"), "expected value at line 1 column 22");
  EXPECT_EQ(text_error<Sched>("{\"type\":\"cron\",\"type\":\"x\"}"), "duplicate field `type` at line 1 column 21");
  EXPECT_EQ(text_error<Grant>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text_error<Grant>("{\"path\" 1}"), "expected `:` at line 1 column 9");
  EXPECT_EQ(text_error<Grant>("[1,]"), "trailing comma at line 1 column 4");
}

// A root array is read element by element as it is parsed: the messages stay those of
// reading the whole tree, and a syntax error anywhere still wins over an element that
// does not read.
TEST(JsonText, RootListsKeepTheWholeDocumentsMessages) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // In `[{"path":1}, x]` the first element already fails at column 10, but the expected error is
  // the syntax error at column 14. A reader that stopped at the first bad element would report the
  // wrong one. An error of an element is thus held back until the rest of the text has parsed.
  const Case grants[] = {
      {R"([{"path":"a","access":"read_only"},{"path":1}])",
       "invalid type: integer `1`, expected a string at line 1 column 44"},
      {R"([{"path":1}, x])", "expected value at line 1 column 14"},
      {R"([{"path":1}] x)", "trailing characters at line 1 column 14"},
      {R"({"path":"a"})", "invalid type: map, expected a sequence at line 1 column 12"},
      {"[{\"path\":\"a\",\"access\":\"read_only\"},\n  {\"access\":\"read_only\"}]",
       "missing field `path` at line 2 column 24"},
      {R"([["a","read_only",null,1] , 2])", "trailing characters at line 1 column 24"},
      {R"([])", "ok"},
      {R"([1,])", "trailing comma at line 1 column 4"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {R"(  [ {"path":"a","access":"nope"} ]  )",
       "unknown variant `nope`, expected `read_only` or `read_write` at line 1 column 31"},
  };
  for (const auto& c : grants) EXPECT_EQ(text_error<std::vector<Grant>>(c.json), c.expected) << c.json;
  // Buffered bodies report where the root array closes or goes on.
  const Case scheds[] = {
      {R"([{"type":"cron","expression":"x"} , {"type":"manual"}])", "missing field `timezone` at line 1 column 36"},
      {R"([{"type":"cron","expression":"x"}])", "missing field `timezone` at line 1 column 34"},
      {R"([{"type":"manual"},{"type":"interval","intervalMinutes":-1}])",
       "invalid value: integer `-1`, expected u32 at line 1 column 60"},
  };
  // In the first case the body closes at column 33 and the error is placed at 36, after the comma
  // and the space behind it. In the second the closing bracket follows at once, giving column 34.
  for (const auto& c : scheds) EXPECT_EQ(text_error<std::vector<Sched>>(c.json), c.expected) << c.json;
  // The inner list's error keeps its own place, the number at column 47, and not the end of the
  // inner or outer array.
  EXPECT_EQ(text_error<std::vector<std::vector<Grant>>>(R"([[{"path":"a","access":"read_only"}],[{"path":1}]])"),
            "invalid type: integer `1`, expected a string at line 1 column 47");

  auto read = from_text<std::vector<Grant>>(R"([{"path":"a","access":"read_only"}, ["b","read_write","n"]])");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].path, "a");
  EXPECT_EQ((*read)[1].access, Access::ReadWrite);
  EXPECT_EQ((*read)[1].note, "n");
}

// The list is sized from its first element: a short first element before long ones keeps
// neither the room it foretold nor fewer values than the text holds.
TEST(JsonText, RootListsSizedFromTheirFirstElementHoldWhatTheTextHolds) {
  // The first element with its comma takes 3 bytes of a text of 100,007, which at that rate would
  // foretell over 33,000 strings. The capacity check makes sure that such room is not kept for a
  // list of two.
  const std::string long_text(100000, 'x');
  auto few = from_text<std::vector<std::string>>("[\"\",\"" + long_text + "\"]");
  ASSERT_TRUE(few) << few.error();
  ASSERT_EQ(few->size(), 2u);
  EXPECT_EQ((*few)[1], long_text);
  EXPECT_LE(few->capacity(), 18u);

  // The opposite case: an eight-digit first element foretells far fewer values than the 5001 that
  // follow at two bytes each, so the list has to grow past its first size without losing any.
  std::string numbers = "[12345678";
  for (int i = 0; i < 5000; ++i) numbers += ",1";
  numbers += "]";
  auto many = from_text<std::vector<int>>(numbers);
  ASSERT_TRUE(many) << many.error();
  ASSERT_EQ(many->size(), 5001u);
  EXPECT_EQ(many->front(), 12345678);
  EXPECT_EQ(many->back(), 1);
}

// Readings share the room they gather values in: one begun while another is under way (a
// sink reading its element's text), or after one that failed half way, sees nothing of the
// other's values, and neither loses any of its own.
TEST(JsonText, ReadingsInsideAndAfterOthersKeepTheirOwnValues) {
  // Each root element is a string holding JSON text. While the outer parse is still running,
  // element() parses that text to its end and then starts a second parse that breaks off inside
  // nested containers. Should the broken text ever parse, the extra entry in `seen` makes the
  // comparison below fail.
  struct Nested : ElementSink {
    std::vector<std::string> seen;
    void element(Node& e) override {
      auto inner = parse(e.s, Mode::Text);
      seen.push_back(inner ? compact(inner->root) : "error");
      auto broken = parse(R"({"a":[1,2,{"b":)", Mode::Text);
      if (broken) seen.push_back("parsed a broken text");
    }
    static std::string compact(const Node& n) {
      Writer w(false);
      w.value(n);
      return w.take();
    }
  } sink;
  auto outer = parse_elements(R"(["[1,{\"k\":[2,3]}]", "{\"x\":{\"y\":[]},\"z\":4}", "[", "7"])", sink);
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(sink.seen, (std::vector<std::string>{R"([1,{"k":[2,3]}])", R"({"x":{"y":[]},"z":4})", "error", "7"}));

  // This text ends with three arrays and an object still open, so values gathered at several
  // levels are left behind; the next parse must return just its own.
  ASSERT_FALSE(parse(R"([1,[2,[3,{"a":4,"b":)", Mode::Text));
  auto after = parse(R"([{"c":5},[6]])", Mode::Text);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(Nested::compact(after->root), R"([{"c":5},[6]])");

  // 20,000 numbers and one object make 20,001 items. The small document read afterwards must not
  // pick up any of them.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + ",";
  big += "{\"last\":true}]";
  auto large = parse(big, Mode::Text);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->root.items.size(), 20001u);
  auto small = parse(R"({"a":[1]})", Mode::Text);
  ASSERT_TRUE(small);
  EXPECT_EQ(Nested::compact(small->root), R"({"a":[1]})");
}

TEST(JsonWriter, PairsAreTwoElementArrays) {
  std::vector<std::pair<std::string, std::string>> headers{{"X-Title", "VEXA"}, {"Accept", "a/b"}};
  EXPECT_EQ(to_compact(headers), R"([["X-Title","VEXA"],["Accept","a/b"]])");
  EXPECT_EQ(to_pretty(headers),
            "[\n  [\n    \"X-Title\",\n    \"VEXA\"\n  ],\n  [\n    \"Accept\",\n    \"a/b\"\n  ]\n]");
}

// Strings are checked and escaped eight bytes at a time: a byte that needs attention must
// be seen at every position of the word, and in the tail after the last whole word.
TEST(JsonWriter, EveryCharacterIsEscapedAtEveryPositionOfAWord) {
  // 19 bytes are two whole words of eight and a tail of three, so `at` passes through every
  // position of both words and of the tail. The library's dump serves as the reference for all 128
  // ASCII values, control characters included.
  for (std::size_t at = 0; at < 19; ++at) {
    for (int c = 0; c < 0x80; ++c) {
      std::string s(19, 'a');
      s[at] = static_cast<char>(c);
      std::string out;
      write_string(out, s);
      ASSERT_EQ(out, nlohmann::json(s).dump()) << "byte " << c << " at " << at;
    }
    std::string wide(19, 'a');
    // One `a` gives way to a two-byte character, so at position 7 its bytes fall on both sides of
    // a word boundary.
    wide.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(wide)) << at;
    std::string out;
    write_string(out, wide);
    EXPECT_EQ(out, nlohmann::json(wide).dump()) << at;
    // These are a byte that cannot occur in UTF-8, a lead byte with nothing after it, a three-byte
    // sequence short of its last byte, and an overlong form. The writer does not fail on them but
    // puts U+FFFD in their place.
    for (const char* bad : {"\xFF", "\xC3", "\xE2\x82", "\xC0\xAF"}) {
      std::string broken(19, 'a');
      broken.replace(at, 1, bad);
      EXPECT_FALSE(is_valid_utf8(broken)) << at;
      std::string sanitized;
      write_string(sanitized, broken);
      EXPECT_NE(sanitized.find("\xEF\xBF\xBD"), std::string::npos) << at;
    }
  }
}

// A long string is most of the document it goes into: the room for it and what closes the
// document is made once, so the text never holds a doubled buffer (the copy a doubling
// makes would hold the string twice at once).
TEST(JsonWriter, ALongStringTakesItsRoomOnce) {
  std::vector<std::pair<std::string, std::string>> doc{{"text", std::string(3u << 20, 'x')}};
  std::string out = to_compact(doc);
  // The 13 bytes are what surrounds the string: two opening brackets, `"text"` with its quotes, a
  // comma, two quotes and two closing brackets.
  EXPECT_EQ(out.size(), (3u << 20) + 13);
  EXPECT_LE(out.capacity(), out.size() + out.size() / 8);
}

// A string's bytes must be UTF-8; the first that is not is named, at every position of the
// eight-byte words the reader scans, in keys too.
TEST(JsonText, AStringThatIsNotUtf8IsRefusedAtItsFirstBadByte) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
      {"{\"k\xC3\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\"a\\n\xE9\"]", "invalid unicode code point at line 1 column 6"},
      {"[\n\"\xED\xA0\x80\"]", "invalid unicode code point at line 2 column 2"},
      {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", "ok"},
  };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::Text, Mode::Value}) {
      auto r = parse(c.text, mode);
      EXPECT_EQ(r ? std::string("ok") : r.error().text, c.expected) << c.text;
    }
  }
  for (std::size_t at = 0; at < 19; ++at) {
    for (const char* bad : {"\xFF", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
      std::string s(19, 'a');
      s.replace(at, 1, bad);
      auto r = parse("[\"" + s + "\"]", Mode::Text);
      ASSERT_FALSE(r) << at;
      // The bracket and the quote take columns 1 and 2, so offset 0 in the string is column 3.
      EXPECT_EQ(r.error().text, "invalid unicode code point at line 1 column " + std::to_string(at + 3)) << at;
    }
  }
}

// A value quoted in a type error is cut after 200 characters, and its length told.
TEST(JsonRecords, ALongValueIsQuotedInPart) {
  const std::string e = "\xC3\xA9";
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string value;
    std::string quoted;
  };
  // Exactly 200 characters are quoted whole, with no length. The count is in characters, not
  // bytes: 300 two-byte letters are 600 bytes but are told as 300. In the last case the newline is
  // the 200th character; it is shown as a two-character escape but still counts as one.
  const Case cases[] = {
      {std::string(200, 'a'), "\"" + std::string(200, 'a') + "\""},
      {std::string(10'000'000, 'a'), "\"" + std::string(200, 'a') + "\"… (10000000 characters)"},
      {repeat(e, 300), "\"" + repeat(e, 200) + "\"… (300 characters)"},
      {std::string(199, 'a') + "\n" + std::string(50, 'b'), "\"" + std::string(199, 'a') + "\\n\"… (250 characters)"},
  };
  for (const auto& c : cases) {
    const std::string json = "{\"limit\":" + nlohmann::json(c.value).dump() + "}";
    EXPECT_EQ(value_error<Limits>(json), "invalid type: string " + c.quoted + ", expected usize") << c.value.size();
  }
}

TEST(JsonRecords, MinusZeroIsAnUnsignedZero) {
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"limit":-0})", "ok"},
      {R"({"limit":1,"small":-0})", "ok"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":-0.0})", "invalid type: floating point `-0.0`, expected usize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Limits>(c.json), c.expected) << c.json;
    // The text route appends a position, so only the part as long as the expected message is
    // compared.
    EXPECT_EQ(text_error<Limits>(c.json).substr(0, std::strlen(c.expected)), c.expected) << c.json;
  }
  auto zero = from_text<Limits>(R"({"limit":-0,"small":-0})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->limit, 0u);
  EXPECT_EQ(zero->small, 0u);
}

// 127 nested arrays read and 128 do not. The error is raised at the 128th opening bracket, before
// any closing bracket is reached.
TEST(JsonText, DepthLimit) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse(ok, Mode::Text));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto r = parse(deep, Mode::Text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  // The slash and the accented letter are written as they are, while the control characters are
  // escaped. The unset `note` does not appear at all.
  Grant g{"a\t\n\x01/é", Access::ReadWrite, std::nullopt};
  EXPECT_EQ(to_compact(g), "{\"path\":\"a\\t\\n\\u0001/é\",\"access\":\"read_write\"}");
  // Members that hold their default values are still written, and an empty list stays on one line
  // even in the pretty layout.
  Limits l{3, 0, false, {}};
  EXPECT_EQ(to_pretty(l), "{\n  \"limit\": 3,\n  \"small\": 0,\n  \"flag\": false,\n  \"tags\": []\n}");
  // A whole number keeps its `.0`, so it reads back as a floating point value and not as an
  // integer.
  EXPECT_EQ(format_float(5.0), "5.0");
  EXPECT_EQ(format_float(1e20), "1e20");
  EXPECT_EQ(format_float(1.5e-7), "1.5e-7");
  EXPECT_EQ(format_float(0.1), "0.1");
  std::string bad = "ok\xff";
  Grant b{bad, Access::ReadOnly, std::nullopt};
  EXPECT_EQ(to_compact(b), "{\"path\":\"ok\xEF\xBF\xBD\",\"access\":\"read_only\"}");
}

}  // namespace
}  // namespace codec_test
}  // namespace vexa::json
