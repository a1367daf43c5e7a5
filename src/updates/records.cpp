/*
 * Reads the release manifest, turns its date into the display form and writes update messages as
 * compact JSON. The JSON shapes come from the describe tables beside the record types, so a
 * renamed key is changed there. format_release_date parses and validates text, then hands a UTC
 * moment and its offset to format_update_date, which does all the printing.
 */
#include "updates/records.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace vexa::updates {

Result<UpdateManifest> read_update_manifest(std::string_view text) {
  auto r = json::from_text<UpdateManifest>(text);
  if (!r) return fail("Failed to parse the release manifest: " + r.error());
  return r;
}

Result<UpdaterManifest> read_updater_manifest(std::string_view text) {
  auto r = json::from_text<UpdaterManifest>(text);
  if (!r) return fail("Failed to parse the release manifest: " + r.error());
  return r;
}

std::string format_update_date(std::chrono::sys_seconds t, std::uint32_t nanosecond, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  const auto local = t + utc_offset;
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  auto rest = local - day;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  const long long nanos = nanosecond % 1000000000u;

  const int y = static_cast<int>(ymd.year());
  std::string out;
  if (y > 9999) out = fmt::format("+{}", y);
  else if (y < 0) out = fmt::format("-{:04}", -y);
  else out = fmt::format("{:04}", y);
  out += fmt::format("-{:02}-{:02} {}:{:02}:{:02}.", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count());
  // Nine padded digits keep leading zeros significant; trailing zeros then go, but one digit
  // stays: 500000000 gives "5", 0 gives "0".
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  out += frac;

  const long long off = utc_offset.count();
  const long long a = std::llabs(off);
  // The sign is printed apart from the magnitude, so -5400 seconds gives "-01:30:00".
  out += fmt::format(" {}{:02}:{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  return out;
}

std::optional<std::string> format_release_date(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  // Reads exactly n digits and moves pos only on success; expect likewise leaves pos alone on a
  // mismatch, which lets the zone be tried in turn.
  auto digits = [&](std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](std::string_view chars) {
    if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(4, y) || !expect("-") || !digits(2, mo) || !expect("-") || !digits(2, d) || !expect("Tt ") ||
      !digits(2, h) || !expect(":") || !digits(2, mi) || !expect(":") || !digits(2, sec))
    return std::nullopt;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0 and further ones are accepted but add nothing.
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  seconds offset{0};
  if (expect("Zz")) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1, oh, om;
    if (!digits(2, oh) || !expect(":") || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = seconds{sign * (oh * 3600 + om * 60)};
  } else {
    return std::nullopt;
  }
  // Trailing text makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects days the month lacks, such as 30 February; second 60 passes as a leap second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A leap second is shown as the last second of its minute.
  sys_seconds local = sys_days(ymd) + hours{h} + minutes{mi} + seconds{std::min(sec, 59)};
  // The text holds local time, so 10:09 at +02:00 becomes 08:09 UTC here, and the formatter adds
  // the offset back.
  return format_update_date(local - offset, nanos, offset);
}

std::string serialize_app_update_state(const AppUpdateStatus& r) { return json::to_compact(r); }

std::string serialize_update_available_payload(const AppUpdateAvailablePayload& p) { return json::to_compact(p); }

std::string serialize_update_download_event(const UpdateDownloadEvent& e) { return json::to_compact(e); }

}  // namespace vexa::updates
