/*
 * Converts update records between text and structs: the release manifest is read from JSON, and
 * the status, event and progress records are written as compact JSON. The JSON shapes come from
 * the describe declarations in the header, so a changed field has to be changed there too.
 */
#include "commands/app_update_records.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace vexa::commands {

Result<UpdateManifest> read_update_manifest(std::string_view text) {
  auto r = json::from_text<UpdateManifest>(text);
  if (!r) return fail("Failed to parse the release manifest: " + r.error());
  return r;
}

std::string format_update_date(std::chrono::sys_seconds t, std::uint32_t nanosecond, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  const auto local = t + utc_offset;
  // floor rounds towards the past even before 1970, so rest is never negative and splits cleanly
  // into hours, minutes and seconds.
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
  // Years beyond four digits get a plus sign, so 10000 gives "+10000", and year -5 gives "-0005".
  if (y > 9999) out = fmt::format("+{}", y);
  else if (y < 0) out = fmt::format("-{:04}", -y);
  else out = fmt::format("{:04}", y);
  out += fmt::format("-{:02}-{:02} {}:{:02}:{:02}.", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count());
  // Trailing zeros go but one digit stays: 120000000 becomes "12", and 0 becomes "0".
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  out += frac;

  const long long off = utc_offset.count();
  const long long a = std::llabs(off);
  out += fmt::format(" {}{:02}:{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  return out;
}

std::string serialize_app_update_state(const AppUpdateStatusResult& r) { return json::to_compact(r); }

std::string serialize_update_available_payload(const AppUpdateAvailablePayload& p) { return json::to_compact(p); }

std::string serialize_update_download_event(const UpdateDownloadEvent& e) { return json::to_compact(e); }

}  // namespace vexa::commands
