// Cron and interval run times: the dialect's hand cases, and clock changes confirmed
// against the system's own zdump so the expectations rest on the installed tzdata.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "agents/scheduler/schedule.hpp"

namespace vexa::agents {
namespace schedule_test {
namespace {

std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

config::ScheduleKind cron(std::string expr, std::string zone = "UTC") { return config::CronSchedule{expr, zone}; }

const std::string kInvalid = "Invalid cron expression: Invalid expression: Invalid cron expression.";
const std::string kNoFire = "Cron expression has no upcoming fire times \xE2\x80\x94 check that the pattern is valid.";

// The instants (Unix ms) at which `zone` changes its offset during `year`, as zdump says.
std::vector<std::int64_t> zdump_transitions(const std::string& zone, int year) {
  std::string cmd = "zdump -v -c " + std::to_string(year) + "," + std::to_string(year + 1) + " " + zone;
  std::vector<std::int64_t> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  std::vector<std::string> lines;
  while (std::fgets(buf.data(), buf.size(), p)) lines.emplace_back(buf.data());
  ::pclose(p);
  // Pairs of lines: the last second before a change, then the first after it.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto ut = lines[i].find(" UT = ");
    if (ut == std::string::npos || lines[i].find("NULL") != std::string::npos) continue;
    std::string when = lines[i].substr(zone.size() + 2, ut - zone.size() - 2);
    std::tm tm{};
    if (!strptime(when.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) continue;
    if (tm.tm_sec == 0) out.push_back(static_cast<std::int64_t>(timegm(&tm)) * 1000);
  }
  return out;
}

TEST(CronSchedule, FieldsNamesAndWeekdayNumbering) {
  // From Friday 2026-12-18: 1-5 is Sunday to Thursday, mon-fri Monday to Friday.
  std::int64_t friday = utc(2026, 12, 18);
  auto sun_thu = preview_schedule_runs(cron("0 9 * * 1-5", "Europe/Berlin"), friday, 5);
  ASSERT_TRUE(sun_thu) << sun_thu.error();
  EXPECT_EQ(*sun_thu, (std::vector<std::int64_t>{utc(2026, 12, 20, 8), utc(2026, 12, 21, 8), utc(2026, 12, 22, 8),
                                                 utc(2026, 12, 23, 8), utc(2026, 12, 24, 8)}));
  auto weekdays = preview_schedule_runs(cron("0 9 * * MON-friday", "Europe/Berlin"), friday, 2);
  EXPECT_EQ(*weekdays, (std::vector<std::int64_t>{utc(2026, 12, 18, 8), utc(2026, 12, 21, 8)}));
  EXPECT_EQ(next_schedule_run(cron("0 9 * * 7"), friday).value(), utc(2026, 12, 19, 9));
  EXPECT_EQ(next_schedule_run(cron("0 9 * * tues,thurs"), friday).value(), utc(2026, 12, 22, 9));
  EXPECT_EQ(next_schedule_run(cron("0 0 1 FEB-march *"), friday).value(), utc(2027, 2, 1));
  // Steps from a value run to the field's end; from a range, to the range's end.
  EXPECT_EQ(*preview_schedule_runs(cron("5/20 8-12/3 * * *"), utc(2026, 1, 1), 4),
            (std::vector<std::int64_t>{utc(2026, 1, 1, 8, 5), utc(2026, 1, 1, 8, 25), utc(2026, 1, 1, 8, 45),
                                       utc(2026, 1, 1, 11, 5)}));
}

TEST(CronSchedule, DayOfMonthAndDayOfWeekMustBothMatch) {
  // Fridays the 13th of 2026: February and March.
  EXPECT_EQ(*preview_schedule_runs(cron("0 0 13 * fri"), utc(2026, 1, 1), 2),
            (std::vector<std::int64_t>{utc(2026, 2, 13), utc(2026, 3, 13)}));
  EXPECT_EQ(next_schedule_run(cron("0 0 31 4,5 *"), utc(2026, 4, 1)).value(), utc(2026, 5, 31));
  EXPECT_EQ(next_schedule_run(cron("0 0 ? * sun"), utc(2026, 1, 1)).value(), utc(2026, 1, 4));
  EXPECT_EQ(next_schedule_run(cron("0 0 1 * ?"), utc(2026, 1, 15)).value(), utc(2026, 2, 1));
}

TEST(CronSchedule, SearchStartsStrictlyAfterNow) {
  EXPECT_EQ(next_schedule_run(cron("*/15 * * * *"), utc(2026, 5, 5, 10, 7, 30)).value(), utc(2026, 5, 5, 10, 15));
  EXPECT_EQ(next_schedule_run(cron("*/15 * * * *"), utc(2026, 5, 5, 10, 15)).value(), utc(2026, 5, 5, 10, 30));
  EXPECT_EQ(next_schedule_run(cron("*/15 * * * *"), utc(2026, 5, 5, 10, 15) - 1).value(), utc(2026, 5, 5, 10, 15));
  // -1 ms is the last millisecond of the second before the epoch.
  EXPECT_EQ(next_schedule_run(cron("* * * * *"), -1).value(), 0);
}

TEST(CronSchedule, YearFieldAndTheEndOf2100) {
  EXPECT_EQ(*preview_schedule_runs(cron("0 12 1 1 ? 2030"), utc(2026, 1, 1), 3),
            (std::vector<std::int64_t>{utc(2030, 1, 1, 12)}));
  EXPECT_EQ(next_schedule_run(cron("0 0 1 1 * 2100"), utc(2099, 6, 1)).value(), utc(2100, 1, 1));
  EXPECT_EQ(next_schedule_run(cron("0 0 1 1 * 2100"), utc(2101, 1, 1)).error().text, kNoFire);
  EXPECT_EQ(next_schedule_run(cron("0 0 1 1 *"), utc(2100, 6, 1)).error().text, kNoFire);
  EXPECT_EQ(next_schedule_run(cron("0 0 1 1 * 2028-2040/4"), utc(2030, 1, 1)).value(), utc(2032, 1, 1));
}

TEST(CronSchedule, NeverFiringExpressions) {
  EXPECT_EQ(next_schedule_run(cron("0 0 31 2 *"), utc(2026, 1, 1)).error().text, kNoFire);
  EXPECT_TRUE(preview_schedule_runs(cron("0 0 31 2 *"), utc(2026, 1, 1), 3)->empty());
  EXPECT_TRUE(preview_schedule_runs(cron("* * * * *"), utc(2026, 1, 1), 0)->empty());
  EXPECT_TRUE(preview_schedule_runs(config::IntervalSchedule{5}, utc(2026, 1, 1), 3)->empty());
}

TEST(CronSchedule, RefusedExpressionsShareOneText) {
  for (const char* e : {"0 9 * * 0",      "60 * * * *",     "* 24 * * *",     "* * 0 * *",     "* * 32 * *",
                        "* * * 13 *",     "* * * * 8",      "*/0 * * * *",    "? * * * *",     "* ? * * *",
                        "* * * ? *",      "* * * * * 1969", "* * * * * 2101", "* * * * * * *", "* * * *",
                        "@daily",         "1,,2 * * * *",   "5- * * * *",     "9-3 * * * *",   "* * * smarch *",
                        "* * * * funday", "*/x * * * *",    "1.5 * * * *",    "?/2 * ? * *",   "-1 * * * *"}) {
    auto r = next_schedule_run(cron(e), utc(2026, 1, 1));
    ASSERT_FALSE(r) << e;
    EXPECT_EQ(r.error().text, kInvalid) << e;
  }
  EXPECT_EQ(validate_cron_expression(" \t ").error(), Error(ErrorKind::InvalidInput, "Cron expression is empty."));
  // The page tells a preview of an expression that does not parse by its kind; a zone
  // it does not know is another fault.
  EXPECT_TRUE(preview_schedule_runs(cron("*/x * * * *"), 0, 1).error().is(ErrorKind::InvalidInput));
  EXPECT_FALSE(preview_schedule_runs(cron("* * * * *", "Nowhere/Land"), 0, 1).error().is(ErrorKind::InvalidInput));
  // The expression is checked before the zone.
  EXPECT_EQ(next_schedule_run(cron("", "Nowhere/Land"), 0).error().text, "Cron expression is empty.");
}

TEST(CronSchedule, TimeZoneNames) {
  EXPECT_TRUE(next_schedule_run(cron("0 0 * * *", "  Europe/Berlin \n"), utc(2026, 1, 1)));
  EXPECT_EQ(next_schedule_run(cron("0 0 * * *", " europe/berlin "), 0).error().text,
            "Unknown IANA timezone: `europe/berlin`");
  EXPECT_EQ(next_schedule_run(cron("0 0 * * *", "  "), 0).error().text, "Cron schedule requires a timezone.");
  EXPECT_EQ(next_schedule_run(cron("0 0 * * *", "UTC"), INT64_MIN).error().text,
            "Invalid `now` timestamp: -9223372036854775808");
}

TEST(CronSchedule, SkippedAndRepeatedWallTimesDoNotFire) {
  // Berlin moves to summer time at 01:00 UTC on 29 March 2026 and back at 01:00 UTC on
  // 25 October; New York at 07:00 UTC on 8 March and 06:00 UTC on 1 November.
  auto berlin = zdump_transitions("Europe/Berlin", 2026);
  ASSERT_EQ(berlin, (std::vector<std::int64_t>{utc(2026, 3, 29, 1), utc(2026, 10, 25, 1)}));
  auto new_york = zdump_transitions("America/New_York", 2026);
  ASSERT_EQ(new_york, (std::vector<std::int64_t>{utc(2026, 3, 8, 7), utc(2026, 11, 1, 6)}));

  // 02:30 does not exist on 29 March and occurs twice on 25 October.
  EXPECT_EQ(*preview_schedule_runs(cron("30 2 * * *", "Europe/Berlin"), utc(2026, 3, 27, 12), 2),
            (std::vector<std::int64_t>{utc(2026, 3, 28, 1, 30), utc(2026, 3, 30, 0, 30)}));
  EXPECT_EQ(*preview_schedule_runs(cron("30 2 * * *", "Europe/Berlin"), utc(2026, 10, 24, 12), 1),
            (std::vector<std::int64_t>{utc(2026, 10, 26, 1, 30)}));
  // The hour after the repeated one is ordinary.
  EXPECT_EQ(next_schedule_run(cron("0 3 * * *", "Europe/Berlin"), utc(2026, 10, 24, 12)).value(), utc(2026, 10, 25, 2));
  // From inside the repeated hour (its second pass), the next run is the next ordinary time.
  EXPECT_EQ(next_schedule_run(cron("*/20 * * * *", "Europe/Berlin"), utc(2026, 10, 25, 1, 5)).value(),
            utc(2026, 10, 25, 2));
  EXPECT_EQ(next_schedule_run(cron("30 2 * * *", "America/New_York"), utc(2026, 3, 7, 12)).value(),
            utc(2026, 3, 9, 6, 30));
  EXPECT_EQ(next_schedule_run(cron("30 1 * * *", "America/New_York"), utc(2026, 10, 31, 12)).value(),
            utc(2026, 11, 2, 6, 30));
}

TEST(CronSchedule, ClockChangesAfterTheLastListedOneFollowTheZonesRule) {
  // tzdata lists changes up to 2037; later years follow the rule at the end of the file.
  EXPECT_EQ(*preview_schedule_runs(cron("30 2 * * *", "Europe/Berlin"), utc(2090, 3, 24, 12), 2),
            (std::vector<std::int64_t>{utc(2090, 3, 25, 1, 30), utc(2090, 3, 27, 0, 30)}));
  EXPECT_EQ(next_schedule_run(cron("0 12 * * *", "Europe/Berlin"), utc(2090, 6, 30, 12)).value(), utc(2090, 7, 1, 10));
  auto howe = parse_posix_zone_rule("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  ASSERT_TRUE(howe);
  EXPECT_EQ(howe->std_offset, 10 * 3600 + 1800);
  EXPECT_EQ(howe->dst_offset, 11 * 3600);
  EXPECT_EQ(howe->offset_at(utc(2090, 1, 1) / 1000), 11 * 3600);  // southern summer
  EXPECT_EQ(howe->offset_at(utc(2090, 7, 1) / 1000), 10 * 3600 + 1800);
  auto utc_rule = parse_posix_zone_rule("UTC0");
  ASSERT_TRUE(utc_rule);
  EXPECT_FALSE(utc_rule->has_dst);
  EXPECT_FALSE(parse_posix_zone_rule("??"));
}

TEST(CronSchedule, ZoneRulesWithOverlongOrOutOfRangeNumbersAreRefused) {
  // Overlong digit runs once overflowed; out-of-range days reached the calendar unchecked.
  for (const char* text : {"CET-33333333332CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0/99999999999,M10.5.0/3",
                           "CET-1CEST,M13.5.0,M10.5.0/3", "CET-1CEST,M3.0.0,M10.5.0/3", "CET-1CEST,M3.5.7,M10.5.0/3",
                           "CET-1CEST,J0,J300", "CET-1CEST,J366,J300", "CET-1CEST,366,300"})
    EXPECT_FALSE(parse_posix_zone_rule(text)) << text;
  EXPECT_TRUE(parse_posix_zone_rule("CET-1CEST,J60,365/25"));
}

TEST(IntervalSchedule, MinutesFromNowSaturating) {
  EXPECT_EQ(next_schedule_run(config::IntervalSchedule{1}, 1'000).value(), 61'000);
  EXPECT_EQ(next_schedule_run(config::IntervalSchedule{0}, 1'000).error().text,
            "Interval schedule requires at least 1 minute.");
  EXPECT_EQ(next_schedule_run(config::IntervalSchedule{UINT32_MAX}, INT64_MAX - 10).value(), INT64_MAX);
}

}  // namespace
}  // namespace schedule_test
}  // namespace vexa::agents
