#include "agents/scheduler/host_timezone.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vexa::agents {

std::string host_timezone_name() {
  namespace fs = std::filesystem;
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string s = tz[0] == ':' ? tz + 1 : tz;
    // A zone name, not a POSIX rule string like "EST5EDT,M3.2.0,M11.1.0".
    if (!s.empty() && s.find(',') == std::string::npos && s.front() != '/' &&
        fs::exists(fs::path("/usr/share/zoneinfo") / s))
      return s;
  }
  std::error_code ec;
  fs::path target = fs::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string t = target.string();
    auto pos = t.find("zoneinfo/");
    if (pos != std::string::npos) return t.substr(pos + 9);
  }
  std::ifstream f("/etc/timezone");
  std::string line;
  if (f && std::getline(f, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) return line;
  }
  return "UTC";
}

}  // namespace vexa::agents
