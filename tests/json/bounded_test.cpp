// Outside JSON: nesting past the limit is refused (or cut) without recursion, anything
// within it reads as the library reads it.
#include <gtest/gtest.h>

#include "json/bounded.hpp"

namespace vexa::json {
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
      {"a JSON-RPC id 100,000 deep", R"({"jsonrpc":"2.0","id":)" + arrays(100000) + R"(,"method":"initialize"})", false},
      {"brackets inside strings do not nest", "[\"" + std::string(5000, '[') + "\"]", true},
      {"siblings do not add up", "[" + arrays(60) + "," + arrays(60) + "]", true},
  };
  for (const auto& c : cases) {
    auto r = parse_bounded(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.what;
    if (!c.reads && !r) EXPECT_EQ(r.error(), "recursion limit exceeded") << c.what;
  }
}

TEST(BoundedReader, SyntaxErrorsKeepTheLibraryText) {
  auto r = parse_bounded("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  EXPECT_EQ(parse_bounded(R"({"b":[1,2.5,"x",null,true]})").value(), nlohmann::json::parse(R"({"b":[1,2.5,"x",null,true]})"));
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

}  // namespace
}  // namespace vexa::json
