/*
 * Converts between UTC seconds and a zone's wall-clock seconds, with a small reader for POSIX zone
 * rules. locate pairs the library's zone with the rule parsed from the end of its TZif file. Both
 * conversions ask the library first and turn to the rule only when it has daylight saving time and
 * the library's period is open-ended. A zone without a readable rule works on the library's
 * answers alone.
 */
#include "agents/scheduler/zone.hpp"

#include <date/tz.h>

#include <fstream>
#include <sstream>

namespace vexa::agents {
namespace {

using std::chrono::seconds;

// The library's last period runs to its end of time; past the last listed change.
bool open_ended(const date::sys_info& i) { return i.end >= date::sys_days{date::year{9999} / 1 / 1}; }

// A read position in a rule text. It holds a reference, so the text must outlive it. At the end
// peek gives '\0', which no digit, letter or sign test accepts, so the readers can look ahead
// without bounds checks.
struct Cursor {
  const std::string& s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
};

bool read_name(Cursor& c) {
  if (c.peek() == '<') {
    auto close = c.s.find('>', c.i);
    if (close == std::string::npos) return false;
    c.i = close + 1;
    return true;
  }
  std::size_t start = c.i;
  while (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.i;
  // An unquoted name needs at least three letters; digits and signs need the bracketed form.
  return c.i - start >= 3;
}

// No number in a rule is larger (hours go to 167, days to 365); longer digit runs would
// overflow and are refused.
constexpr int kMaxRuleNumber = 9999;

// [+-]hh[:mm[:ss]] in seconds.
std::optional<int> read_time(Cursor& c) {
  int sign = 1;
  if (c.peek() == '+' || c.peek() == '-') sign = c.s[c.i++] == '-' ? -1 : 1;
  int parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(c.peek()))) {
      if (k == 0) return std::nullopt;
      break;
    }
    int v = 0;
    while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
      v = v * 10 + (c.s[c.i++] - '0');
      if (v > kMaxRuleNumber) return std::nullopt;
    }
    parts[k] = v;
    if (c.peek() != ':') break;
    ++c.i;
  }
  return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

std::optional<int> read_int(Cursor& c) {
  if (!std::isdigit(static_cast<unsigned char>(c.peek()))) return std::nullopt;
  int v = 0;
  while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
    v = v * 10 + (c.s[c.i++] - '0');
    if (v > kMaxRuleNumber) return std::nullopt;
  }
  return v;
}

bool read_rule_day(Cursor& c, PosixZoneRule::Day& d, int& time) {
  if (c.peek() == 'M') {
    ++c.i;
    auto m = read_int(c);
    if (!m || c.peek() != '.') return false;
    ++c.i;
    auto w = read_int(c);
    if (!w || c.peek() != '.') return false;
    ++c.i;
    auto wd = read_int(c);
    if (!wd || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *wd > 6) return false;
    d = {'M', *m, *w, *wd, 0};
  } else if (c.peek() == 'J') {
    ++c.i;
    auto n = read_int(c);
    if (!n || *n < 1 || *n > 365) return false;
    d = {'J', 0, 0, 0, *n};
  } else {
    auto n = read_int(c);
    if (!n || *n > 365) return false;
    d = {'N', 0, 0, 0, *n};
  }
  // Without "/" the caller's time stays as it was, 7200 by the struct's default; "/3" makes it
  // 10800.
  if (c.peek() == '/') {
    ++c.i;
    auto t = read_time(c);
    if (!t) return false;
    time = *t;
  }
  return true;
}

date::local_days rule_day(const PosixZoneRule::Day& d, int y) {
  using date::local_days;
  using date::year;
  if (d.kind == 'M') {
    date::year_month ym{year{y}, date::month{static_cast<unsigned>(d.month)}};
    // Week 5 means the last such weekday, even in a month that has only four.
    if (d.week >= 5) return local_days{ym / date::weekday{static_cast<unsigned>(d.weekday)}[date::last]};
    return local_days{ym / date::weekday{static_cast<unsigned>(d.weekday)}[static_cast<unsigned>(d.week)]};
  }
  local_days jan1{year{y} / 1 / 1};
  if (d.kind == 'N') return jan1 + date::days{d.number};
  // Jn counts 1-365 and never names February 29.
  int n = d.number - 1;
  // J60 is March 1: n is 59 and becomes 60 in a leap year to step over February 29. J59 stays
  // February 28.
  if (year{y}.is_leap() && n >= 59) ++n;
  return jan1 + date::days{n};
}

}  // namespace

int PosixZoneRule::offset_at(std::int64_t utc) const {
  if (!has_dst) return std_offset;
  // The rule is applied within one year, taken from local standard time and not from UTC, so that
  // the year turns at the zone's own midnight.
  const auto local_std = date::sys_seconds{seconds{utc + std_offset}};
  int y = static_cast<int>(date::year_month_day{date::floor<date::days>(local_std)}.year());
  auto transition = [&](const Day& d, int time, int offset) {
    // A change is written in the wall time in force before it, so the start uses the standard
    // offset and the end the DST one. For "CET-1CEST,M3.5.0,M10.5.0/3" that is 02:00 - 1 h and
    // 03:00 - 2 h, both 01:00 UTC.
    return (rule_day(d, y).time_since_epoch() + seconds{time} - seconds{offset}).count();
  };
  std::int64_t s = transition(start, start_time, std_offset);
  std::int64_t e = transition(end, end_time, dst_offset);
  // When the start falls after the end, as south of the equator, DST spans New Year and is
  // everything outside [end, start).
  bool in_dst = s < e ? (utc >= s && utc < e) : !(utc >= e && utc < s);
  return in_dst ? dst_offset : std_offset;
}

std::optional<PosixZoneRule> parse_posix_zone_rule(const std::string& text) {
  Cursor c{text};
  PosixZoneRule r;
  if (!read_name(c)) return std::nullopt;
  auto std_off = read_time(c);
  if (!std_off) return std::nullopt;
  // POSIX counts offsets positive to the west, the struct to the east: "CET-1" reads as -3600 and
  // is stored as 3600.
  r.std_offset = -*std_off;
  if (c.done()) return r;
  if (!read_name(c)) return std::nullopt;
  r.dst_offset = r.std_offset + 3600;
  if (c.peek() != ',' && !c.done()) {
    auto dst_off = read_time(c);
    if (!dst_off) return std::nullopt;
    r.dst_offset = -*dst_off;
  }
  if (c.peek() != ',') return std::nullopt;  // a DST name without rules: not read
  ++c.i;
  if (!read_rule_day(c, r.start, r.start_time) || c.peek() != ',') return std::nullopt;
  ++c.i;
  if (!read_rule_day(c, r.end, r.end_time) || !c.done()) return std::nullopt;
  r.has_dst = true;
  return r;
}

std::optional<ScheduleZone> ScheduleZone::locate(const std::string& name) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<PosixZoneRule> rule;
  std::ifstream f("/usr/share/zoneinfo/" + name, std::ios::binary);
  if (f) {
    std::ostringstream buf;
    buf << f.rdbuf();
    std::string bytes = std::move(buf).str();
    // Version 2+ files end with the rule between two line feeds.
    if (bytes.size() > 2 && bytes.back() == '\n') {
      // The search begins before the final line feed, so it finds the one that opens the footer.
      // An empty footer fails to parse and leaves no rule.
      auto nl = bytes.rfind('\n', bytes.size() - 2);
      if (nl != std::string::npos) rule = parse_posix_zone_rule(bytes.substr(nl + 1, bytes.size() - nl - 2));
    }
  }
  return ScheduleZone(zone, std::move(rule));
}

std::int64_t ScheduleZone::to_local(std::int64_t utc) const {
  auto info = zone_->get_info(date::sys_seconds{seconds{utc}});
  if (rule_ && rule_->has_dst && open_ended(info)) return utc + rule_->offset_at(utc);
  return utc + info.offset.count();
}

WallTime ScheduleZone::from_local(std::int64_t local) const {
  auto li = zone_->get_info(date::local_seconds{seconds{local}});
  if (li.result == date::local_info::unique && rule_ && rule_->has_dst && open_ended(li.first)) {
    const auto& r = *rule_;
    // Each offset is tried and holds if it is in force at the instant it gives. With the CET rule,
    // 02:30 on the March change day gives 01:30 UTC (already DST) and 00:30 UTC (still standard),
    // so neither holds and the time is skipped; on the October day both hold and it is repeated.
    std::int64_t as_std = local - r.std_offset, as_dst = local - r.dst_offset;
    bool std_ok = r.offset_at(as_std) == r.std_offset;
    bool dst_ok = r.offset_at(as_dst) == r.dst_offset;
    // Equal offsets give a single instant, which is no repeat.
    if (std_ok && dst_ok && as_std != as_dst) return {WallTime::Kind::repeated, 0};
    if (std_ok) return {WallTime::Kind::unique, as_std};
    if (dst_ok) return {WallTime::Kind::unique, as_dst};
    return {WallTime::Kind::skipped, 0};
  }
  if (li.result == date::local_info::nonexistent) return {WallTime::Kind::skipped, 0};
  if (li.result == date::local_info::ambiguous) return {WallTime::Kind::repeated, 0};
  return {WallTime::Kind::unique, local - li.first.offset.count()};
}

}  // namespace vexa::agents
