/*
 * Pins the text side of the update records: which release manifests parse and with what error, the
 * JSON written for update state and events, and how release dates are printed. The tests hand
 * literal values straight to the readers and writers and compare the resulting text, so member
 * order, explicit nulls and error positions all count. No server or application is involved.
 */
#include <gtest/gtest.h>

#include "updates/records.hpp"
#include "support/record_cases.hpp"

namespace vexa::updates {
namespace records_test {
namespace {

TEST(UpdateManifest, ReadsTheReleaseManifest) {
  struct TextCase {
    const char* text;
    const char* expected;
  };
  // "ok" stands for a successful parse, anything else is the full error text. Unknown members are
  // ignored, and an array is read as the three fields by position. Columns count from 1 and point
  // at the last character read: the missing field is noticed at the closing brace in column 13,
  // the duplicate at the end of the second key in column 24.
  const TextCase cases[] = {
      {R"({"version":"1.2.0"})", "ok"},
      {R"({"version":"1.2.0","notes":null,"pub_date":"2026-03-01T10:09:00Z"})", "ok"},
      {R"({"platforms":{"linux-x86_64":{"signature":"s","url":"u"}},"version":"2","extra":[1,null]})", "ok"},
      {R"({"notes":"n"})", "Failed to parse the release manifest: missing field `version` at line 1 column 13"},
      {R"({"version":"1","version":"2"})",
       "Failed to parse the release manifest: duplicate field `version` at line 1 column 24"},
      {R"({"version":1})",
       "Failed to parse the release manifest: invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"(["1",null,null])", "ok"},
      {R"(["1"])",
       "Failed to parse the release manifest: invalid length 1, expected struct UpdateManifest with 3 elements at "
       "line 1 column 5"},
      {"{\"version\":\"1\"}\n", "ok"},
      {R"(<html>)", "Failed to parse the release manifest: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_update_manifest(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().text, c.expected) << c.text;
  }
  auto m = read_update_manifest(R"({"version":"3.1.4","notes":null,"pub_date":"2026-03-01T10:09:00Z"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "3.1.4");
  EXPECT_FALSE(m->notes);
  EXPECT_EQ(m->pub_date, "2026-03-01T10:09:00Z");
}

TEST(UpdateRecords, AbsentMembersAreWrittenAsNull) {
  AppUpdateInfo info{"1.0.0", "1.1.0", std::nullopt, std::nullopt, true, false};
  EXPECT_EQ(json::to_compact(info), R"({"currentVersion":"1.0.0","version":"1.1.0","date":null,"body":null,)"
                                    R"("installable":true,"downloaded":false})");
  AppUpdateStatus before{{false, true, "linux", "x86_64", "development", std::nullopt, "Built from source."},
                         std::nullopt};
  EXPECT_EQ(serialize_app_update_state(before),
            R"({"support":{"supported":false,"canCheck":true,"platform":"linux","arch":"x86_64",)"
            R"("channel":"development","bundleType":null,"reason":"Built from source."},"lastCheck":null})");
  // Copying the first status leaves support unchanged, so the search below needs to look only at
  // lastCheck.
  AppUpdateStatus after = before;
  after.last_check = AppUpdateCheck{"2026-03-01T10:09:00Z", std::nullopt, "offline"};
  EXPECT_NE(serialize_app_update_state(after).find(
                R"("lastCheck":{"checkedAt":"2026-03-01T10:09:00Z","update":null,"error":"offline"})"),
            std::string::npos);
  info.downloaded = true;
  EXPECT_EQ(serialize_update_available_payload({info}),
            R"({"update":{"currentVersion":"1.0.0","version":"1.1.0","date":null,"body":null,)"
            R"("installable":true,"downloaded":true}})");
}

TEST(UpdateRecords, DownloadEventsAreTaggedObjects) {
  EXPECT_EQ(serialize_update_download_event(UpdateStarted{}), R"({"type":"started"})");
  // An unknown total is written as null rather than left out, so a reader finds the same members
  // in both progress forms.
  EXPECT_EQ(serialize_update_download_event(UpdateProgress{1024, std::nullopt}),
            R"({"type":"progress","downloaded":1024,"total":null})");
  EXPECT_EQ(serialize_update_download_event(UpdateProgress{1024, 4096}),
            R"({"type":"progress","downloaded":1024,"total":4096})");
  EXPECT_EQ(serialize_update_download_event(UpdateDownloadFinished{}), R"({"type":"downloadFinished"})");
  EXPECT_EQ(serialize_update_download_event(UpdateInstalling{}), R"({"type":"installing"})");
}

TEST(UpdateRecords, ReleaseDateForm) {
  using namespace std::chrono;
  // Builds a UTC time; the offset passed to format_update_date moves it to local time before
  // printing.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_seconds(sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s});
  };
  EXPECT_EQ(format_update_date(at(2026, 3, 1, 10, 9, 0), 0, seconds{0}), "2026-03-01 10:09:00.0 +00:00:00");
  // The hour has no leading zero, while minutes and seconds do. The fraction loses its trailing
  // zeros, so 450000000 ns becomes .45, but one digit is kept, as in .0 above.
  EXPECT_EQ(format_update_date(at(2026, 3, 1, 1, 2, 3), 450000000, seconds{0}), "2026-03-01 1:02:03.45 +00:00:00");
  // 01:00 UTC less 2:30 is 22:30 of the day before, which crosses from March into February. A
  // single nanosecond needs all nine digits.
  EXPECT_EQ(format_update_date(at(2026, 3, 1, 1, 0, 0), 1, hours{-2} - minutes{30}),
            "2026-02-28 22:30:00.000000001 -02:30:00");
  // 23:00 plus 5:45 is 28:45, so the date rolls over into the next year at 4:45.
  EXPECT_EQ(format_update_date(at(2026, 12, 31, 23, 0, 0), 0, hours{5} + minutes{45}),
            "2027-01-01 4:45:00.0 +05:45:00");
  // Years above 9999 get a plus sign, and years below 1000 are padded to four digits.
  EXPECT_EQ(format_update_date(at(10000, 1, 2, 0, 0, 0), 0, seconds{0}), "+10000-01-02 0:00:00.0 +00:00:00");
  EXPECT_EQ(format_update_date(at(999, 1, 2, 0, 0, 0), 0, seconds{0}), "0999-01-02 0:00:00.0 +00:00:00");
}

TEST(UpdateRecords, ManifestDatesAreShownInTheirOwnOffset) {
  struct Case {
    const char* pub_date;
    std::optional<std::string> shown;
  };
  // The clock reading stays as written and is not converted to UTC. A space may replace the T, but
  // a missing offset, a day the month does not have, a dot without digits or trailing text gives
  // no date at all.
  const Case cases[] = {
      {"2026-09-01T10:09:00Z", "2026-09-01 10:09:00.0 +00:00:00"},
      {"2026-09-01T10:09:00.250+02:00", "2026-09-01 10:09:00.25 +02:00:00"},
      {"2026-09-01 01:00:00-05:30", "2026-09-01 1:00:00.0 -05:30:00"},
      {"2026-09-01T10:09:00", std::nullopt},
      {"2026-02-30T10:09:00Z", std::nullopt},
      {"2026-09-01T10:09:00.Z", std::nullopt},
      {"2026-09-01T10:09:00Z trailing", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_release_date(c.pub_date), c.shown) << c.pub_date;
}

TEST(UpdateRecords, UpdaterManifestKeepsThePlatformEntries) {
  auto m = read_updater_manifest(
      R"({"version":"26.9.0","platforms":{"linux-x86_64-appimage":{"signature":"s","url":"https://x/a"}}})");
  ASSERT_TRUE(m) << m.error();
  // The platform entries stay JSON, so they can be looked up by target name.
  EXPECT_EQ((*m->platforms)["linux-x86_64-appimage"]["url"], "https://x/a");
}

}  // namespace
}  // namespace records_test
}  // namespace vexa::updates
