/*
 * Checks how version texts are read and compared. parse_release_version accepts the decorations
 * found in release tags, while collect_update_values takes little more than dotted numbers.
 * is_newer_version and manifest_update_info then decide whether a manifest offers an update, and a
 * version that cannot be read counts as no update instead of an error.
 */
#include <gtest/gtest.h>

#include "updates/version.hpp"

namespace vexa::updates {
namespace version_test {
namespace {

TEST(ReleaseVersion, ParsesWhatReleasesAreTaggedWith) {
  struct Case {
    const char* text;
    std::optional<ReleaseVersion> expected;
  };
  // Surrounding blanks, leading v's in either case and anything from a dash or plus on are
  // ignored, but every remaining part must be a number. The largest 64-bit value still parses; one
  // more fails instead of wrapping to 0.
  const Case cases[] = {
      {"26.8.14", ReleaseVersion{26, 8, 14}},
      {"  v26.9.0\n", ReleaseVersion{26, 9, 0}},
      {"Vv1.2", ReleaseVersion{1, 2}},
      {"26.8.15-beta.1", ReleaseVersion{26, 8, 15}},
      {"1.0+build.7", ReleaseVersion{1, 0}},
      {"08.1", ReleaseVersion{8, 1}},
      {"18446744073709551615", ReleaseVersion{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt},
      {"26.x", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"-beta", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.-2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release_version(c.text), c.expected) << c.text;
}

TEST(ReleaseVersion, DottedNumbersParseOrFailAsAWhole) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint64_t>> values;
  };
  // One bad part fails the whole text, so "1.x" does not yield a lone 1. A leading plus is
  // allowed, but not without digits after it.
  const Case cases[] = {
      {"1.2.3", std::vector<std::uint64_t>{1, 2, 3}},
      {"+1.2", std::vector<std::uint64_t>{1, 2}},
      {"18446744073709551615", std::vector<std::uint64_t>{18446744073709551615u}},
      {"18446744073709551616", std::nullopt},
      {"1..2", std::nullopt},
      {"1.x", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_update_values(c.text), c.values) << c.text;
}

TEST(ReleaseVersion, OnlyAStrictlyGreaterVersionIsAnUpdate) {
  struct Case {
    const char* manifest;
    bool newer;
  };
  const Case cases[] = {
      {"v26.9.0", true}, {"26.8.14", false},  {"26.8.15-beta.1", true}, {"26.8", false}, {"26.8.14.0", true},
      {"26.10.0", true}, {"25.99.99", false}, {"26.x", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.manifest, "26.8.14"), c.newer) << c.manifest;
}

TEST(ReleaseVersion, ManifestUpdateKeepsItsTextsAndTrimsTheNotes) {
  auto info = manifest_update_info("26.8.14", {"v26.9.0", "  Faster runs.\n", "2026-09-01T10:00:00Z"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->current_version, "26.8.14");
  EXPECT_EQ(info->version, "v26.9.0");
  EXPECT_EQ(info->date, "2026-09-01T10:00:00Z");
  EXPECT_EQ(info->body, "Faster runs.");
  EXPECT_FALSE(info->installable);
  EXPECT_FALSE(info->downloaded);

  // Notes made only of blanks are empty after trimming and are reported as no notes at all.
  auto blank = manifest_update_info("26.8.14", {"26.9.0", " \n\t", std::nullopt});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->body);
  EXPECT_FALSE(blank->date);
  EXPECT_FALSE(manifest_update_info("26.8.14", {"26.8.14", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace version_test
}  // namespace vexa::updates
