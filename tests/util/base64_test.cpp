/*
 * Holds the Base64 decoder to one accepted spelling per byte string and checks that every byte
 * value survives a round trip.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace vexa {
namespace base64_test {
namespace {

TEST(Base64, DecodesOnlyStrictStandardText) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Unused bits before the padding must be zero: "aA==" carries 12 bits for one byte and its last
  // four are 0000, while the B in "aB==" leaves 0001 and is refused.
  const Case cases[] = {
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGkh", std::string("hi!")},
      {"aA==", std::string("h")},
      {"+/8=", std::string("\xfb\xff")},
      {"aGk", std::nullopt},
      {"aG k", std::nullopt},
      {"aGk=\n", std::nullopt},
      {"a===", std::nullopt},
      {"aB==", std::nullopt},
      {"aGl=", std::nullopt},
      {"ab=c", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"-_8=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  // 256 bytes are 85 groups of three and one byte over, so the round trip covers padding too.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

}  // namespace
}  // namespace base64_test
}  // namespace vexa
