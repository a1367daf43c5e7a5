/*
 * Keeps the default block list in one function, so a default-constructed shell configuration and a
 * JSON record without `blockedCommandPrefixes` get the same prefixes.
 */
#include "config/capabilities.hpp"

namespace vexa::config {

std::vector<std::string> default_blocked_command_prefixes() {
  return {"rm", "sudo", "chmod", "chown", "dd", "mkfs", "mount", "umount", "shutdown", "reboot"};
}

namespace detail {
void set_session_bus_default(SessionBusPolicy& v) { v = SessionBusPolicy::Allow; }
void set_blocked_prefixes_default(std::vector<std::string>& v) { v = default_blocked_command_prefixes(); }
}  // namespace detail

}  // namespace vexa::config
