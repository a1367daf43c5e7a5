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
  // The guard program (vexa-guard) on the host, which a spec with a guard runs the command
  // under; without it such a spec mounts every root read-only.
  std::optional<std::filesystem::path> guard_program;
  // The file of the spec's git identity on the host, shown at kGitIdentityInside as git's
  // global settings.
  std::optional<std::filesystem::path> git_identity;
  // The file of the spec's login profile on the host, shown at each of its login files.
  std::optional<std::filesystem::path> login_profile;
  // The descriptors (as the sandbox's first process has them) the guard tells VEXA of the
  // writes in review's sight through (review_watch.hpp): an approved command's log, a CLI
  // agent's questions.
  std::optional<int> review_log_fd, review_ask_fd;
  // A private folder of the call's own (0700, never shown inside, removed with the call)
  // where the stand-ins of what a read-only root hides are laid out: with it, such a root
  // is one read-only overlay whatever it hides (masks_usable); without it, each hidden entry
  // is a mount of its own.
  std::optional<std::filesystem::path> masks;
};
inline constexpr const char* kGitIdentityInside = "/run/vexa-git/config";
inline constexpr int kInfoFd = 3;
inline constexpr int kBlockFd = 4;

// The bwrap command for `shell_argv` in `cwd`. The environment travels as the child's own
// (cleared, then the spec's variables), never on the command line. Roots are mounted from
// the shallowest to the deepest, so the most specific root decides, and of one path given
// both ways the writable mount comes last. What a mounted root lies above and hides (the
// hidden folders, shown empty; the hidden files and the host's sockets, shown as empty
// files) is covered by the root's own mount where it is read-only and `attachments.masks`
// is given: one read-only overlay of the root under a layer of stand-ins (empty folders
// marked opaque, empty files, and in them the places the later mounts and links land),
// however many there are; the host's mounts below such a root are roots of their own. Else
// a hidden folder gets an empty read-only tmpfs before the roots at or inside it are
// mounted, a hidden file or socket the null device. The fixed access entries come after the
// roots of their depth (never inside a hidden folder, nor over a link, nor where nothing is:
// nothing is made on the host). The shields are mounted read-only over themselves when
// there is no guard in the spec or no more than kShieldsMountedAtMost of them (the guard then
// keeps them in place: `--anchor`); past that the guard holds them from every process (its
// `--lock`), with `--anchor` for those no read-only mount would hold (a root itself, a link,
// what lies in a hidden folder or a read-only root). An empty sandbox folder binds nothing. With a guard,
// the command runs under vexa-guard, bound at kGuardInside.
platform::Command build_bwrap_command(const std::filesystem::path& bwrap, std::span<const std::string> shell_argv,
                                      const std::filesystem::path& cwd, const tools::SandboxSpec& spec,
                                      std::span<const SystemEntry> system, const SandboxAttachments& attachments = {});

inline constexpr const char* kGuardInside = "/run/vexa-guard";

// The guard program beside the running program, if it is there and can run: its path, or
// why the approved sandbox cannot be made.
const Result<std::filesystem::path>& guard_availability();

// Whether bwrap is installed and can create its namespaces here; probed once per process
// (blocking, a few milliseconds). The path of bwrap, or why the sandbox is unavailable.
const Result<std::filesystem::path>& bwrap_availability();

// With a guard, this many shields or fewer that a read-only mount would hold are mounted so
// (the guard keeps them in place, and its filter hands over no writes for them); past it
// none is, and the guard holds them all. Set by tests.
inline constexpr std::size_t kShieldsMountedAtMost = 16;
void set_shields_mounted_at_most(std::size_t count);

// Whether a root on the file system of `root` can be shown through a read-only overlay under
// stand-ins laid out in `masks` (the kernel, bubblewrap and both file systems allow it, and
// an opaque folder there hides what lies below it): probed with bwrap once per pair of file
// systems (blocking, a few milliseconds).
bool masks_usable(const std::filesystem::path& bwrap, const std::filesystem::path& root,
                  const std::filesystem::path& masks);

}  // namespace vexa::assistant::sandbox
