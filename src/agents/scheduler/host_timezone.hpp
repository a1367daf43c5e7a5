#pragma once
#include <optional>
#include <string>

namespace vexa::agents {

// What the host says of its zone: TZ, the target of /etc/localtime, the first line of
// /etc/timezone; none where a source says nothing.
struct HostZoneSources {
  std::optional<std::string> tz;
  std::optional<std::string> localtime_target;
  std::optional<std::string> timezone_file;
};

// The zone the first source that names one names, when schedules accept it as it stands,
// else "UTC": a new schedule is never offered a zone it would then refuse.
std::string host_timezone_name_from(const HostZoneSources& sources);

// The IANA name of the host's time zone, or "UTC" when the system cannot name it.
std::string host_timezone_name();

}  // namespace vexa::agents
