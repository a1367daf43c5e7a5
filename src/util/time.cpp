/*
 * Reads the system clock and writes times as UTC text. Both RFC 3339 paths split their input into
 * whole seconds and a non-negative fraction, which `format_utc` requires.
 */
#include "util/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace vexa {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string describe_duration(std::chrono::milliseconds d) {
  // 300000 ms gives "300 s", 1500 ms gives "1500 ms", and zero gives "0 s".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

namespace {
std::string format_utc(std::int64_t secs, std::int64_t nanos) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction is padded to its group width: 250000000 ns becomes ".250" and 1500 ns becomes
  // ".000001500".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}
}  // namespace

std::string to_rfc3339_string(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 borrow a second: -1 ns becomes second -1
  // with 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return format_utc(secs, frac);
}

std::string now_rfc3339() { return to_rfc3339_string(std::chrono::system_clock::now()); }

std::optional<std::string> rfc3339_from_ms(std::int64_t ms) {
  // Years 1..9999 as the common calendar range.
  constexpr std::int64_t kMin = -62135596800000LL, kMax = 253402300799999LL;
  // Checked first, so that the year always fits the four digits of the format.
  if (ms < kMin || ms > kMax) return std::nullopt;
  std::int64_t secs = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  return format_utc(secs, frac * 1'000'000);
}

}  // namespace vexa
