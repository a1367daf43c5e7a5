#pragma once
// Our cron dialect: seconds, minute, hour, day of month, month, day of week (1 = Sunday)
// and an optional year, matched against the wall clock of an IANA zone.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/scheduler/zone.hpp"
#include "util/result.hpp"

namespace vexa::agents {

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

struct CronExpression {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;                                   // 1-31
  std::bitset<13> months;                                 // 1-12
  std::bitset<8> weekdays;                                // 1-7, 1 = Sunday
  std::bitset<kCronLastYear - kCronFirstYear + 1> years;  // all set when the field is absent
};

// Six or seven white-space-separated fields, seconds first. Any refusal has one text.
Result<CronExpression> parse_cron(std::string_view text);

// The first fire time strictly after `after` (Unix seconds) in `zone`; none when the
// expression fires no more up to the end of 2100. Wall-clock times the zone skips or
// repeats are not fire times.
std::optional<std::int64_t> next_cron_fire(const CronExpression& cron, const ScheduleZone& zone, std::int64_t after);

}  // namespace vexa::agents
