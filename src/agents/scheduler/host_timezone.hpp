#pragma once
#include <string>

namespace vexa::agents {

// The IANA name of the host's time zone, or "UTC" when the system cannot name it.
std::string host_timezone_name();

}  // namespace vexa::agents
