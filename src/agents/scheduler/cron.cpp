/*
 * Turns cron text into one bitset per field, then searches those bitsets for the next matching
 * instant. Parsing splits the text on white space, and each field is the union of its
 * comma-separated elements. The search walks from years down to seconds and passes over a unit as
 * soon as its bit is clear, so sparse expressions stay cheap. Each full candidate goes through the
 * zone before it is compared with the starting instant, because only the zone can tell whether
 * that wall time exists exactly once.
 */
#include "agents/scheduler/cron.hpp"

#include <date/date.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace vexa::agents {
namespace {

constexpr const char* kInvalid = "Invalid expression: Invalid cron expression.";

// Both bounds are inclusive; `names` is null for fields that take numbers only.
struct FieldSpec {
  int min;
  int max;
  bool question_mark;  // "?" allowed
  const std::array<std::pair<std::string_view, int>, 26>* names;
};

using Names = std::array<std::pair<std::string_view, int>, 26>;
// Both name tables share one array type of 26 slots. Unused slots hold an empty name, which
// parse_value passes over.
constexpr Names kMonthNames{
    {{"jan", 1},       {"feb", 2},       {"mar", 3},  {"apr", 4},  {"may", 5},    {"jun", 6},       {"jul", 7},
     {"aug", 8},       {"sep", 9},       {"oct", 10}, {"nov", 11}, {"dec", 12},   {"january", 1},   {"february", 2},
     {"march", 3},     {"april", 4},     {"june", 6}, {"july", 7}, {"august", 8}, {"september", 9}, {"october", 10},
     {"november", 11}, {"december", 12}, {"", 0},     {"", 0},     {"", 0}}};
constexpr Names kDayNames{
    {{"sun", 1},    {"mon", 2},    {"tue", 3},     {"wed", 4},       {"thu", 5},      {"fri", 6},    {"sat", 7},
     {"sunday", 1}, {"monday", 2}, {"tuesday", 3}, {"wednesday", 4}, {"thursday", 5}, {"friday", 6}, {"saturday", 7},
     {"tues", 3},   {"thurs", 5},  {"", 0},        {"", 0},          {"", 0},         {"", 0},       {"", 0},
     {"", 0},       {"", 0},       {"", 0},        {"", 0},          {"", 0}}};

// A number must use up the whole text and lie within the bounds, so "5x" gives none, and so does
// "60" for a minute.
std::optional<int> parse_value(std::string_view s, const FieldSpec& f) {
  if (s.empty()) return std::nullopt;
  if (s.front() >= '0' && s.front() <= '9') {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    if (v < f.min || v > f.max) return std::nullopt;
    return v;
  }
  if (!f.names || s.size() > 16) return std::nullopt;
  std::string lower;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    // Setting bit 0x20 lowers an ASCII letter: 'M' (0x4D) becomes 'm' (0x6D). This holds because
    // the test above lets only letters through.
    lower += static_cast<char>(c | 0x20);
  }
  for (const auto& [name, v] : *f.names)
    if (!name.empty() && name == lower) return v;
  return std::nullopt;
}

// One comma-separated element into `out` (bit i is value min + i).
bool parse_element(std::string_view e, const FieldSpec& f, std::vector<bool>& out) {
  if (e.empty()) return false;
  std::string_view range = e;
  std::optional<int> step;
  if (auto slash = e.find('/'); slash != std::string_view::npos) {
    range = e.substr(0, slash);
    std::string_view st = e.substr(slash + 1);
    // Digits only: from_chars would also take a minus sign, and a negative step would walk below
    // the start of the range.
    if (st.empty() || st.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(st.data(), st.data() + st.size(), v);
    // A step of 0 would never move the loop below past its first value.
    if (ec != std::errc{} || v == 0) return false;
    step = v;
  }
  int lo, hi;
  if (range == "*" || (range == "?" && f.question_mark)) {
    if (range == "?" && step) return false;
    lo = f.min;
    hi = f.max;
  } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
    auto a = parse_value(range.substr(0, dash), f);
    auto b = parse_value(range.substr(dash + 1), f);
    // Ranges do not wrap round: "fri-mon" reads as 6-2 and is refused.
    if (!a || !b || *a > *b) return false;
    lo = *a;
    hi = *b;
  } else {
    auto v = parse_value(range, f);
    if (!v) return false;
    lo = *v;
    hi = step ? f.max : *v;  // "5/10": from 5 to the end of the field
  }
  // "1-5/2" in the day field marks 1, 3 and 5, which are positions 0, 2 and 4 of `out`.
  for (int v = lo; v <= hi; v += step.value_or(1)) out[static_cast<std::size_t>(v - f.min)] = true;
  return true;
}

// Values are gathered in a scratch vector and reach `bits` only once every element has parsed, so
// a refused field leaves its bitset as it was. Overlapping elements simply mark the same value
// twice.
template <std::size_t N>
bool parse_field(std::string_view text, const FieldSpec& f, std::bitset<N>& bits, int offset) {
  std::vector<bool> values(static_cast<std::size_t>(f.max - f.min + 1), false);
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // An empty element, from "1,,2" or a trailing comma, is passed on as well and makes the whole
    // field fail.
    std::string_view e = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!parse_element(e, f, values)) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The bit number is the value less `offset`. With offset 0, day 1 is bit 1 and bit 0 stays
  // clear; for years the offset is 1970, so 2024 is bit 54.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i]) bits.set(i + static_cast<std::size_t>(f.min - offset));
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<CronExpression> parse_cron(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 6 && fields.size() != 7) return fail(ErrorKind::Other, kInvalid);
  CronExpression c;
  const FieldSpec sec{0, 59, false, nullptr}, min{0, 59, false, nullptr}, hour{0, 23, false, nullptr},
      dom{1, 31, true, nullptr}, mon{1, 12, false, &kMonthNames}, dow{1, 7, true, &kDayNames},
      year{kCronFirstYear, kCronLastYear, false, nullptr};
  bool ok = parse_field(fields[0], sec, c.seconds, 0) && parse_field(fields[1], min, c.minutes, 0) &&
            parse_field(fields[2], hour, c.hours, 0) && parse_field(fields[3], dom, c.days, 0) &&
            parse_field(fields[4], mon, c.months, 0) && parse_field(fields[5], dow, c.weekdays, 0);
  // The else branch also runs when an earlier field failed, which does not matter because the
  // expression is then discarded.
  if (ok && fields.size() == 7) ok = parse_field(fields[6], year, c.years, kCronFirstYear);
  else c.years.set();
  if (!ok) return fail(ErrorKind::Other, kInvalid);
  return c;
}

std::optional<std::int64_t> next_cron_fire(const CronExpression& cron, const ScheduleZone& zone, std::int64_t after) {
  using namespace std::chrono;
  // Candidates are walked in wall-clock order from the minute of `after`; a unique wall
  // time maps to instants in the same order, and skipped or repeated ones are dropped.
  const date::local_seconds local_after{seconds{zone.to_local(after)}};
  // The starting date, hour and minute only trim the walk. Seconds are not trimmed, so the
  // comparison with `after` at the innermost level is what makes the result strictly later.
  const auto start_day = floor<days>(local_after);
  const date::year_month_day start_ymd{start_day};
  const hh_mm_ss<seconds> start_tod{floor<seconds>(local_after - start_day)};
  int y0 = static_cast<int>(start_ymd.year());
  if (y0 > kCronLastYear) return std::nullopt;
  for (int y = y0; y <= kCronLastYear; ++y) {
    if (y >= kCronFirstYear && !cron.years.test(static_cast<std::size_t>(y - kCronFirstYear))) continue;
    // Years before 1970 have no bit of their own; they are searched only when every year is set.
    if (y < kCronFirstYear && !cron.years.all()) continue;
    unsigned m0 = y == y0 ? static_cast<unsigned>(start_ymd.month()) : 1;
    for (unsigned m = m0; m <= 12; ++m) {
      if (!cron.months.test(m)) continue;
      const date::year_month ym{date::year{y}, date::month{m}};
      unsigned last = static_cast<unsigned>(date::year_month_day_last{ym / date::last}.day());
      bool first_month = y == y0 && m == static_cast<unsigned>(start_ymd.month());
      unsigned d0 = first_month ? static_cast<unsigned>(start_ymd.day()) : 1;
      for (unsigned d = d0; d <= last; ++d) {
        if (!cron.days.test(d)) continue;
        const date::year_month_day ymd{ym / date::day{d}};
        const date::local_days ld{ymd};
        // c_encoding counts from 0 for Sunday, while the expression counts from 1, so Wednesday is
        // 3 + 1 = 4.
        unsigned wd = date::weekday{ld}.c_encoding() + 1;  // 1 = Sunday
        // Day of month and day of week must both match. "13" with "fri" fires only on a Friday the
        // 13th, not on either one as in classic cron.
        if (!cron.weekdays.test(wd)) continue;
        bool first_day = ld == start_day;
        for (int h = 0; h < 24; ++h) {
          if (!cron.hours.test(static_cast<std::size_t>(h))) continue;
          if (first_day && h < start_tod.hours().count()) continue;
          for (int mi = 0; mi < 60; ++mi) {
            if (!cron.minutes.test(static_cast<std::size_t>(mi))) continue;
            if (first_day && h == start_tod.hours().count() && mi < start_tod.minutes().count()) continue;
            for (int s = 0; s < 60; ++s) {
              if (!cron.seconds.test(static_cast<std::size_t>(s))) continue;
              const date::local_seconds lt = ld + hours{h} + minutes{mi} + seconds{s};
              auto wall = zone.from_local(lt.time_since_epoch().count());
              // If clocks jump from 02:00 to 03:00, a daily 02:30 has no unique instant that day,
              // and the walk goes on to the next day.
              if (wall.kind == WallTime::Kind::unique && wall.utc > after) return wall.utc;
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace vexa::agents
