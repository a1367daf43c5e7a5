#pragma once
// Which paths an agent may use. Its reach is a list of grant roots: the agent workspace
// folder (read_write), the configured extra paths and the run's once-grants. Paths are
// checked lexically, component by component; a path that passes is then also checked by
// its real (symlink-resolved) location, so a link cannot carry it out of the root that
// allowed it. Some paths are never writable, whatever the grants (authorize_path_access).
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/records/run.hpp"
#include "assistant/tools/call/context.hpp"
#include "assistant/tools/files/review.hpp"
#include "assistant/tools/files/shields.hpp"
#include "config/capabilities.hpp"
#include "util/path_confinement.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

// An absolute, lexically normalised path and what it grants below it. The first root of a
// list is always the agent workspace folder, as given. `real` is where the path really is,
// resolved once when the roots are collected (empty where nobody resolved it): the checks
// by real location and the sandbox go by it, so a link changed meanwhile changes nothing.
struct GrantRoot {
  std::filesystem::path path;
  config::FilesystemPathAccess access = config::FilesystemPathAccess::ReadOnly;
  std::filesystem::path real;
  // `real` follows from `path`: the same root however far it was resolved.
  bool operator==(const GrantRoot& o) const { return path == o.path && access == o.access; }
};
// Where the root really is: `real`, else the path resolved now (empty when it cannot be told).
std::filesystem::path real_root_path(const GrantRoot& root);

// What the shell runner is told about the agent's reach. The roots are mounted where they
// really are (`sandbox_real`, each root's `real`); where that differs from the path as
// given, the links on the way are shown as they are. Everything else is given where it
// really is.
struct SandboxSpec {
  std::filesystem::path sandbox_dir;
  std::filesystem::path sandbox_real;
  std::vector<GrantRoot> extra_roots;  // every root but the sandbox folder, in root order
  std::map<std::string, std::string> environment;
  bool network_allowed = false;
  bool session_bus_allowed = false;
  // What a root above them does not show (the home folder's hidden entries, the folder
  // holding the workspaces, the app home, the secret stores, VEXA's private files): folders
  // shown empty, files as empty; a root at or inside one shows it as it grants.
  std::vector<std::filesystem::path> hidden_dirs;
  std::vector<std::filesystem::path> hidden_files;
  // Of `hidden_dirs`, the home folder's folders past the bounds of its search for hidden
  // entries: hidden whole because nobody looked inside, not by the rule.
  std::vector<std::filesystem::path> unsearched;
  // Access fixed below the roots whatever they grant: the workspace's .vexa read-only, its
  // memory folder writable.
  std::vector<GrantRoot> fixed_access;
  // The host's session bus, which the command reaches only through the filter; none when
  // the bus is denied or the host has none.
  std::optional<std::string> host_session_bus;
  // Entries below the writable roots held read-only whatever the roots grant (the
  // repositories' git folders whole, what their settings name, the CLI agents' settings):
  // held by the guard where they exist (no mount each: bwrap.hpp), mounted over themselves
  // only in a sandbox that runs no guard.
  std::vector<std::filesystem::path> shields;
  // The host's listening Unix sockets inside the roots, where they really are: covered, since
  // a read-only mount does not stop connect().
  std::vector<std::filesystem::path> covered_sockets;
  // What the command may not make in the writable roots, for the guard it runs under
  // (vexa-guard): none in a read-only sandbox, which makes nothing.
  struct Guard {
    std::vector<std::filesystem::path> roots;         // where the names below are refused
    std::vector<std::string> names;                   // at any depth, without ASCII case
    std::vector<std::filesystem::path> repositories;  // the repositories' folders, git's own
    std::vector<std::filesystem::path> work_trees;    // folders whose `.git` is not made anew
    // Single entries, existing or not, that are neither made nor moved away wherever they
    // are (a CLI agent's settings in its own state); each one's folder exists.
    std::vector<std::filesystem::path> held;
    // For git the user approved: the programs that are git itself, whose own processes may
    // change the repositories as the user's, and the repositories' read-only entries, held
    // by the guard from everything else (what git starts included) instead of mounted.
    std::vector<std::filesystem::path> git_programs;
    std::vector<std::filesystem::path> shields;
    bool operator==(const Guard&) const = default;
  };
  std::optional<Guard> guard;
  // Nothing can be written anywhere: every mount read-only (the roots, /tmp, /dev and the
  // root itself), and neither network nor bus (seal_read_only).
  bool read_only = false;
  // Mounted after everything above, whatever the roots, shields and hidden folders made of
  // them: a CLI agent's own state, each folder (existing, where it really is) shown through a
  // layer whose writes land in `upper` (`work` beside it, on the same file system).
  struct Layer {
    std::filesystem::path shown, upper, work;
    bool operator==(const Layer&) const = default;
  };
  std::vector<Layer> own_layers;
  // Mounted writable after those: a CLI agent's turn folder and VEXA's own folders for it.
  // Each an existing folder or file, given where it really is.
  std::vector<std::filesystem::path> own_writable;
  // Files mounted writable over those, as (the file on the host, where it is shown): a copy
  // of a CLI agent's own file for its turn. Each shown path exists on the host or lies
  // where nothing of the host is mounted.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> own_copies;
  // Mounted read-only over those: what in a CLI agent's own state the agent itself runs or
  // reads as the user's settings (which a run outside VEXA would take up). Each an existing
  // folder or file, given where it really is.
  std::vector<std::filesystem::path> own_read_only;
  // Shown read-only last, in every form: the programs on PATH that the home folder's hidden
  // entries hold (`programs_on_path`). Each an existing folder or file.
  std::vector<std::filesystem::path> programs;
  // Paths as given whose links the sandbox shows as they are, where no mount shows them
  // (the roots' own paths count without being listed): the folders of PATH it shows.
  std::vector<std::filesystem::path> spellings;
  // Where the home folder's rule hides the user's own git settings: a file of the user's name
  // and e-mail for commits, which the command's git takes as its global settings (empty:
  // none).
  std::string git_identity;
  // Where the home folder's rule hides the login files a shell reads there: shown in their
  // place (each an existing file), one that gives the command the PATH it was given, which
  // the system's own login file would replace.
  std::vector<std::filesystem::path> login_files;
  std::string login_profile;
  // Lines the command's result ends with: what the sandbox held back from it, and why.
  std::vector<std::string> notices;
  // What the user's review looks at of the writable roots (review.hpp), where one of them
  // lies in or holds a repository: the guard then tells what an approved command wrote there
  // (listed with its result) and asks before what a CLI agent writes (refused where review
  // would not show it).
  std::optional<ReviewScope> review;
};

inline constexpr std::string_view kNoAgentWorkspace =
    "Agent workspace is unavailable because this session is not tied to an automation";
inline constexpr std::string_view kNoGrantsConfigured = "No filesystem grants are configured for this agent";
inline constexpr std::string_view kDefaultSandboxPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The path's text with invalid bytes replaced, a leading "\\?\" dropped and backslashes
// turned into "/": the form paths take in tool output.
std::string normalize_path_text(const std::filesystem::path& p);
// The same without dropping the prefix.
std::string path_to_slash_text(const std::filesystem::path& p);
using path_confinement::normalize_path_lexically;
using path_confinement::path_lies_inside;

// The home folder the policy uses, looked up once per process; may be absent.
const std::optional<std::filesystem::path>& policy_home_folder();
// The parent of the workspace folder when it lies inside the home folder and is not the
// home folder itself: the folder holding the workspaces, which broad grants do not reach
// (nor the other read shields of shields.hpp).
std::optional<std::filesystem::path> shielded_parent_folder(const std::filesystem::path& workspace_root,
                                                            const std::optional<std::filesystem::path>& home);
// True when a root above the shielded folder would reach into it for `path`.
bool is_root_shielded(const std::filesystem::path& root, const std::filesystem::path& path,
                      const std::optional<std::filesystem::path>& shielded);

// What the shields' walk finds in the writable roots, with the repositories on the way to
// `real_p` (where a file is about to be written) looked at whatever the walk's bounds.
WriteShields shields_on_the_way(const std::filesystem::path& real_p, std::span<const GrantRoot> roots);

// What review looks at for these roots (review.hpp): the writable ones where they really are,
// the work trees the shields' walk found in them, the workspace's memory folder exempt, and
// the writable grants besides the workspace as the user's. None where no root lies in or
// holds a repository.
std::optional<ReviewScope> review_scope_of(std::span<const GrantRoot> roots,
                                           std::span<const std::filesystem::path> work_trees);

// The agent workspace folder with .vexa/memory/journal made to exist inside it.
Result<std::filesystem::path> ensure_agent_workspace_dirs(const ToolContext& context);
// The workspace folder, then the configured extra paths, then the run's once-grants; a
// repeat of an earlier path with the same access is left out.
Result<std::vector<GrantRoot>> collect_grant_roots(const ToolContext& context);

// The normalised absolute path when the roots allow the access, else the refusal text. A
// relative text is taken inside the first root. A root above a read shield (shields.hpp)
// does not reach into it. Whatever the grants say, no write goes to the workspace's own
// settings and data (`.vexa`, but for the agents' memory folder `.vexa/memory`), to git's
// repository data (`.git` folders and files, and anything in a folder git takes for a
// repository, whatever its name) or to the project settings CLI agents read
// and act on; checked below the workspace folder and below the most specific covering
// root, by the path as given and by its real location.
Result<std::filesystem::path> authorize_path_access(std::string_view text, std::span<const GrantRoot> roots,
                                                    bool need_write);
Result<std::filesystem::path> authorize_path_access(std::string_view text, std::span<const GrantRoot> roots,
                                                    bool need_write, const std::optional<std::filesystem::path>& home);

// A refusal of the access check. `denied` when the grants do not allow the path: outside
// them, not writable for the agent, or reached through a link out of them; otherwise the
// check could not be made (no grants configured, a path that does not exist, …).
struct AccessRefusal {
  std::string text;
  bool denied = false;
};
template <class T>
using Access = std::expected<T, AccessRefusal>;

// A path the roots allow, and the root it is opened from: one whose real location holds
// the path's real location.
struct AuthorizedPath {
  std::filesystem::path path;  // as authorize_path_access answers it
  std::filesystem::path root;
};
Access<AuthorizedPath> authorize_path(std::string_view text, std::span<const GrantRoot> roots, bool need_write,
                                      const std::optional<std::filesystem::path>& home);
Access<AuthorizedPath> authorize_path(std::string_view text, std::span<const GrantRoot> roots, bool need_write);

// Whether some root reaches `p` and some root reaches its real location `real_p` (each where
// it really is), no shielded entry keeping them out.
bool roots_reach(const std::filesystem::path& p, const std::filesystem::path& real_p, std::span<const GrantRoot> roots,
                 const ReadBarrier& barrier);

// The refusal of a path whose real location leaves the roots that allowed it.
std::string link_escape_text(const std::filesystem::path& p);

// The check repeated on what was opened: `real` is where the opened entry really is (as
// the system names its descriptor), `p` the path the tool was given, named in the refusal.
// A link or a move made between the check and the open cannot carry a tool outside.
Access<void> check_opened_location(const std::filesystem::path& real, const std::filesystem::path& p,
                                   std::span<const GrantRoot> roots, bool need_write);

// Inside a Flatpak sandbox the filesystem tools see only the home folder.
Status check_flatpak_reachable(const std::filesystem::path& p);
Status check_flatpak_reachable(const std::filesystem::path& p, bool in_flatpak,
                               const std::optional<std::filesystem::path>& home);

// An allowed path that exists (links followed), for reading.
Result<std::filesystem::path> resolve_readable_path(std::string_view text, std::span<const GrantRoot> roots);
Access<AuthorizedPath> resolve_readable(std::string_view text, std::span<const GrantRoot> roots);

// Absent or "." gives the agent workspace folder; any other folder must be writable or,
// failing that, readable for the agent.
Result<std::filesystem::path> resolve_shell_working_dir(const ToolContext& context,
                                                        const std::optional<std::string>& requested);
// The programs a sandbox shows although the home folder's hidden entries hold them: each
// folder of `path_value` (a PATH) that lies in such an entry of `home` while a root at or
// above the home folder shows it, and no other read shield holds, with what its programs
// need of their installation: the `lib`, `lib64` and `libexec` folders beside it, and for
// each link in it to a program (an executable file) that lies hidden too, that program, or
// when it lies in a `bin` folder, that folder and those beside it. What else a program reads there (a version file, a
// toolchain kept elsewhere) stays hidden: a grant of that folder shows it. Where they
// really are.
struct ProgramsOnPath {
  std::vector<std::filesystem::path> shown;      // where they really are
  std::vector<std::filesystem::path> spellings;  // the folders of PATH that lead to them
};
ProgramsOnPath programs_on_path(std::string_view path_value, const std::filesystem::path& home,
                                std::span<const std::filesystem::path> real_roots, const ReadBarrier& barrier);
// Which sandbox a command gets: read-only (run without the user's decision), or writable as
// its grants say with the shields held. `git_programs` when every segment is git the user
// approved: the files git runs as (`git_programs()`), whose own processes may change their
// repository as the user's; none that a writable root holds.
struct SandboxForm {
  bool read_only = false;
  std::vector<std::filesystem::path> git_programs;
};
// The agent's sandbox with the shield table applied: hidden entries, the repositories and
// settings found in the writable roots (shields), the host's sockets, the guard's names.
Result<SandboxSpec> collect_shell_grant_paths(const ToolContext& context, const std::filesystem::path& sandbox_dir,
                                              SandboxForm form = {});
// The sandbox of a command run without the user's decision: read-only throughout, its own
// empty network, no session bus and none of the bus variables.
void seal_read_only(SandboxSpec& spec);
// The variables a sandboxed command may see, from `process_env` (name, value pairs). With
// the session bus, DBUS_SESSION_BUS_ADDRESS names the filter's socket inside the sandbox
// (when the host has a bus at all).
std::map<std::string, std::string> build_sandbox_environment(
    std::span<const std::pair<std::string, std::string>> process_env, const std::string& home, bool session_bus);
// The host's session bus address in `process_env`: DBUS_SESSION_BUS_ADDRESS, else the
// "bus" socket in XDG_RUNTIME_DIR; none without either.
std::optional<std::string> host_session_bus_address(std::span<const std::pair<std::string, std::string>> process_env);

// Appends a notice stamped with the current time; dropped when the context has no lists.
void record_run_notice(const ToolContext& context, records::RunNoticeKind kind, std::string message);

}  // namespace vexa::assistant::tools
