#pragma once
// Running a shell command inside bubblewrap: the system read-only, the sandbox folder and
// the extra roots bound by their access, the network and the session bus only when
// allowed, nothing of the app's environment but the spec's.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assistant/tools/fs_policy.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::sandbox {

// One top-level system entry shown read-only inside the sandbox: a folder bound from the
// host, or a symbolic link recreated with the same target (/bin -> usr/bin).
struct SystemEntry {
  std::string path;
  std::optional<std::string> symlink_target;
  bool operator==(const SystemEntry&) const = default;
};

// The system folders of this host (/usr, /etc, /opt and the /bin, /lib... links or folders).
std::vector<SystemEntry> host_system_layout();

// The socket of the session bus named by DBUS_SESSION_BUS_ADDRESS ("unix:path=..."), else
// "bus" inside XDG_RUNTIME_DIR; both read from the sandbox environment.
std::optional<std::string> session_bus_socket(const std::map<std::string, std::string>& environment);

// The bwrap command for `shell_argv` in `cwd`. The environment travels as the child's own
// (cleared, then the spec's variables), never on the command line. Roots are mounted from
// the shallowest to the deepest, so the most specific root decides, and of one path given
// both ways the writable mount comes last. An empty sandbox folder binds nothing.
platform::Command build_bwrap_command(const std::filesystem::path& bwrap, std::span<const std::string> shell_argv,
                                      const std::filesystem::path& cwd, const tools::SandboxSpec& spec,
                                      std::span<const SystemEntry> system);

// Whether bwrap is installed and can create its namespaces here; probed once per process
// (blocking, a few milliseconds). The path of bwrap, or why the sandbox is unavailable.
const Result<std::filesystem::path>& bwrap_availability();

}  // namespace vexa::assistant::sandbox
