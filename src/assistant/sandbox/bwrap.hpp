#pragma once
// Running a shell command inside bubblewrap: the system read-only, the sandbox folder and
// the extra roots bound by their access, the folders the policy hides shown empty, a
// network namespace of its own, the session bus only through its filter, nothing of the
// app's environment but the spec's.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assistant/tools/files/fs_policy.hpp"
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

// What the runner sets up around bwrap for one command.
struct SandboxAttachments {
  // The filter's socket on the host, bound where the spec's bus address points.
  std::optional<std::filesystem::path> bus_proxy_socket;
  // bwrap tells the sandbox's pid on descriptor 3 and holds the command until descriptor 4
  // is readable, so the network can be attached first (the runner passes both).
  bool user_network = false;
  // A file shown in place of the host's resolver configuration: (host file, path inside).
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> resolv_conf;
  // The files mounted read-only as stand-ins of missing shielded files, by what they hold
  // (where one is missing: the null device, which reads as empty but swallows writes).
  std::map<std::string, std::filesystem::path> stand_in_files;
};
inline constexpr int kInfoFd = 3;
inline constexpr int kBlockFd = 4;

// The bwrap command for `shell_argv` in `cwd`. The environment travels as the child's own
// (cleared, then the spec's variables), never on the command line. Roots are mounted from
// the shallowest to the deepest, so the most specific root decides, and of one path given
// both ways the writable mount comes last. A hidden folder that a mounted root lies above
// gets an empty read-only tmpfs before the roots at or inside it are mounted; the fixed
// access entries come after the roots of their depth. An empty sandbox folder binds nothing.
platform::Command build_bwrap_command(const std::filesystem::path& bwrap, std::span<const std::string> shell_argv,
                                      const std::filesystem::path& cwd, const tools::SandboxSpec& spec,
                                      std::span<const SystemEntry> system, const SandboxAttachments& attachments = {});

// The shields of `spec` missing now: bwrap makes the mount points of their stand-ins,
// which remove_stand_ins takes away again when the command has ended (those still empty).
std::vector<tools::SandboxSpec::Shield> absent_shields(const tools::SandboxSpec& spec);
void remove_stand_ins(std::span<const tools::SandboxSpec::Shield> absent);

// Whether bwrap is installed and can create its namespaces here; probed once per process
// (blocking, a few milliseconds). The path of bwrap, or why the sandbox is unavailable.
const Result<std::filesystem::path>& bwrap_availability();

}  // namespace vexa::assistant::sandbox
