#include "agents/scheduler/host_timezone.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agents/scheduler/schedule.hpp"
#include "util/utf8.hpp"

namespace vexa::agents {
namespace {

constexpr std::string_view kUtc = "UTC";

// A zone name as TZ gives one: not a POSIX rule ("EST5EDT,M3.2.0,M11.1.0") nor a file path,
// which leave the zone to the system's files.
std::optional<std::string> tz_zone_name(std::string_view tz) {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (tz.empty() || tz.find(',') != std::string_view::npos || tz.front() == '/') return std::nullopt;
  return std::string(tz);
}

std::optional<std::string> zoneinfo_name(std::string_view target) {
  auto pos = target.find("zoneinfo/");
  if (pos == std::string_view::npos) return std::nullopt;
  return std::string(target.substr(pos + 9));
}

}  // namespace

std::string host_timezone_name_from(const HostZoneSources& sources) {
  std::optional<std::string> named;
  if (sources.tz) named = tz_zone_name(*sources.tz);
  if (!named && sources.localtime_target) named = zoneinfo_name(*sources.localtime_target);
  if (!named && sources.timezone_file) {
    std::string_view line = trim_white_space(*sources.timezone_file);
    if (!line.empty()) named = std::string(line);
  }
  // Checked as a schedule's zone is: a file of the zone folder that is no zone
  // ("zone.tab"), a leap-second variant ("right/UTC") or a climb out of it is no name.
  if (!named || trim_white_space(*named) != *named || !parse_schedule_timezone(*named)) return std::string(kUtc);
  return std::move(*named);
}

std::string host_timezone_name() {
  HostZoneSources sources;
  if (const char* tz = std::getenv("TZ"); tz && *tz) sources.tz = tz;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) sources.localtime_target = target.string();
  std::ifstream f("/etc/timezone");
  if (std::string line; f && std::getline(f, line)) sources.timezone_file = std::move(line);
  return host_timezone_name_from(sources);
}

}  // namespace vexa::agents
