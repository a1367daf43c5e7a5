// The zone a new schedule is offered: the host's own when schedules accept it, else UTC,
// whatever file name the host's settings give.
#include <gtest/gtest.h>

#include "agents/scheduler/host_timezone.hpp"
#include "agents/scheduler/schedule.hpp"

namespace vexa::agents {
namespace host_timezone_test {
namespace {

TEST(HostTimezone, OnlyAZoneSchedulesAcceptIsOffered) {
  struct Case {
    HostZoneSources sources;
    std::string offered;
  };
  const Case cases[] = {
      {{.tz = "Europe/Berlin"}, "Europe/Berlin"},
      {{.tz = ":America/New_York"}, "America/New_York"},
      {{.tz = "zone.tab", .localtime_target = "/usr/share/zoneinfo/Europe/Berlin"}, "UTC"},
      {{.tz = "right/UTC"}, "UTC"},
      {{.tz = "../../../etc/passwd"}, "UTC"},
      {{.tz = "europe/berlin"}, "UTC"},
      {{.tz = "Nowhere/Atlantis"}, "UTC"},
      // A rule or a path in TZ leaves the zone to the system's files.
      {{.tz = "EST5EDT,M3.2.0,M11.1.0", .localtime_target = "../usr/share/zoneinfo/Asia/Tokyo"}, "Asia/Tokyo"},
      {{.tz = "/etc/localtime", .localtime_target = "/usr/share/zoneinfo/Asia/Tokyo"}, "Asia/Tokyo"},
      {{.localtime_target = "/usr/share/zoneinfo/right/UTC"}, "UTC"},
      {{.localtime_target = "/usr/share/zoneinfo/../../../etc/passwd"}, "UTC"},
      {{.localtime_target = "/etc/elsewhere", .timezone_file = "Europe/Paris\n"}, "Europe/Paris"},
      {{.timezone_file = "zone1970.tab"}, "UTC"},
      {{.timezone_file = "  "}, "UTC"},
      {{}, "UTC"},
  };
  for (const auto& c : cases) {
    std::string offered = host_timezone_name_from(c.sources);
    EXPECT_EQ(offered, c.offered) << c.sources.tz.value_or("-") << " | " << c.sources.localtime_target.value_or("-")
                                  << " | " << c.sources.timezone_file.value_or("-");
    EXPECT_TRUE(parse_schedule_timezone(offered)) << offered;
  }
}

TEST(HostTimezone, TheHostsOwnAnswerIsAcceptedAsAScheduleZone) {
  EXPECT_TRUE(parse_schedule_timezone(host_timezone_name()));
}

}  // namespace
}  // namespace host_timezone_test
}  // namespace vexa::agents
