// Outside JSON: nesting past the limit is refused (or cut) without recursion, anything
// within it reads as the library reads it.
#include <gtest/gtest.h>

#include "json/bounded.hpp"

namespace vexa::json {
namespace bounded_test {
namespace {

std::string arrays(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}
std::string objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(BoundedReader, NestingUpToTheLimitReadsAndPastItFails) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"arrays at the limit", arrays(kMaxOutsideDepth, "1"), true},
      {"objects at the limit", objects(kMaxOutsideDepth), true},
      {"arrays one past", arrays(kMaxOutsideDepth + 1), false},
      {"objects one past", objects(kMaxOutsideDepth + 1), false},
      {"a JSON-RPC id 100,000 deep", R"({"jsonrpc":"2.0","id":)" + arrays(100000) + R"(,"method":"initialize"})",
       false},
      {"brackets inside strings do not nest", "[\"" + std::string(5000, '[') + "\"]", true},
      {"siblings do not add up", "[" + arrays(60) + "," + arrays(60) + "]", true},
  };
  for (const auto& c : cases) {
    auto r = parse_bounded(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.what;
    if (!c.reads && !r) EXPECT_EQ(r.error().text, "recursion limit exceeded") << c.what;
  }
}

TEST(BoundedReader, SyntaxErrorsKeepTheLibraryText) {
  auto r = parse_bounded("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("parse error"), std::string::npos) << r.error();
  EXPECT_EQ(parse_bounded(R"({"b":[1,2.5,"x",null,true]})").value(),
            nlohmann::json::parse(R"({"b":[1,2.5,"x",null,true]})"));
}

TEST(BoundedReader, AnOutlineKeepsWhatSurroundsAnOverDeepMember) {
  auto r = parse_outline(R"({"jsonrpc":"2.0","id":7,"result":{"x":)" + arrays(100000) + R"(,"y":[1]},"z":{}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->value["id"], 7);
  // The arrays stop at the limit, where a null stands for the rest.
  EXPECT_EQ(r->value["result"]["x"].dump(), arrays(kMaxOutsideDepth - 2, "null"));
  EXPECT_EQ(r->value["result"]["y"], nlohmann::json::array({1}));
  EXPECT_EQ(r->value["z"], nlohmann::json::object());

  auto plain = parse_outline(arrays(kMaxOutsideDepth));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->cut);
  EXPECT_FALSE(parse_outline("[1,").has_value());
}

// What a peer writes for text that is not UTF-8 (raw bytes, or an escaped lone surrogate
// such as Python's json.dumps writes) reads with U+FFFD in its place in an outline; the
// bounded reader still refuses it.
TEST(BoundedReader, AnOutlineReadsTextThatIsNotUtf8WithReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string json;  // the JSON text of one string
    std::string text;
    bool replaced;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + r + "b", true},
      {"\"\xE2\x82\"", r, true},
      {R"("a\udcffb")", "a" + r + "b", true},
      {R"("a\uD800b")", "a" + r + "b", true},
      {R"("\ud800\u0041")", r + "A", true},
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80", true},
      {R"("x\ud800")", "x" + r, true},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", false},
      {R"("\\ud800")", "\\ud800", false},
      {R"("\\\ud800")", "\\" + r, true},
      {R"("\"\ud800")", "\"" + r, true},
  };
  for (const auto& c : cases) {
    const std::string message = R"({"jsonrpc":"2.0","id":1,"result":{"name":)" + c.json + "}}";
    auto outline = parse_outline(message);
    ASSERT_TRUE(outline) << c.json << ": " << outline.error();
    EXPECT_EQ(outline->value["result"]["name"], c.text) << c.json;
    EXPECT_EQ(outline->value["id"], 1) << c.json;
    EXPECT_EQ(outline->replaced, c.replaced) << c.json;
    EXPECT_EQ(parse_bounded(message).has_value(), !c.replaced) << c.json;
  }
  EXPECT_FALSE(parse_outline("[\"\\ud800\"").has_value());
}

}  // namespace
}  // namespace bounded_test
}  // namespace vexa::json
