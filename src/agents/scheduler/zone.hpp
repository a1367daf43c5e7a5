#pragma once
// A time zone for schedules: the system's tzdata through the date library, and the
// zone's POSIX rule (the footer of its TZif file) for the years after its last listed
// transition, which the library leaves at standard time (tzdata lists changes to 2037).
#include <cstdint>
#include <optional>
#include <string>

namespace date {
class time_zone;
}

namespace vexa::agents {

struct PosixZoneRule {
  struct Day {
    char kind = 'M';  // 'M' month.week.weekday, 'J' 1-365 without Feb 29, 'N' 0-365
    int month = 0, week = 0, weekday = 0, number = 0;
  };
  int std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int dst_offset = 0;
  Day start, end;
  int start_time = 7200, end_time = 7200;  // local wall seconds after midnight

  // The offset in force at a UTC instant (seconds).
  int offset_at(std::int64_t utc) const;
};

// "CET-1CEST,M3.5.0,M10.5.0/3" and the like; none for a text it cannot read.
std::optional<PosixZoneRule> parse_posix_zone_rule(const std::string& text);

struct WallTime {
  enum class Kind { unique, skipped, repeated } kind = Kind::unique;
  std::int64_t utc = 0;  // for unique
};

class ScheduleZone {
 public:
  ScheduleZone(const date::time_zone* zone, std::optional<PosixZoneRule> rule) : zone_(zone), rule_(std::move(rule)) {}
  // Looks the zone up by its exact name; the rule is read from the zone's TZif file.
  static std::optional<ScheduleZone> locate(const std::string& name);

  std::int64_t to_local(std::int64_t utc) const;  // wall-clock seconds
  WallTime from_local(std::int64_t local) const;

 private:
  const date::time_zone* zone_;
  std::optional<PosixZoneRule> rule_;
};

}  // namespace vexa::agents
