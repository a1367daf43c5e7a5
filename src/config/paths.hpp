#pragma once
// Where the application keeps its files. Nothing here creates a directory.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vexa::config {

// The user's home directory (inside a Flatpak sandbox: the host's home, asked once).
std::optional<std::filesystem::path> home_dir();
// VEXA_HOME when set and not empty (unchanged), else ~/.vexa, else the relative ".vexa".
std::filesystem::path app_home_dir();
// "~" and "~/rest" expand to the home directory; anything else is returned unchanged.
std::filesystem::path expand_home_path(const std::filesystem::path& p);
std::filesystem::path skill_sources_cache_dir();  // app home / cache / skill-sources
std::filesystem::path bundled_skills_dir();       // app home / cache / bundled / skills
std::filesystem::path app_skills_dir();           // app home / skills
std::vector<std::string> default_workspace_dirs();  // {"~/.vexa/workspaces"}
// A `workspaceDirs` entry as a folder: expanded, and refused unless it is then an absolute
// path ("~user/x" and "a/~/b" are not expanded, and would name a folder below wherever the
// process happens to run): "Workspace directory must be an absolute path or start with ~/: {entry}".
Result<std::filesystem::path> workspace_dir_of(const std::string& entry);
// The entries that are folders (see workspace_dir_of), expanded, in order.
std::vector<std::filesystem::path> collect_workspace_dirs(const std::vector<std::string>& dirs);
// The scratch folder: $XDG_DATA_HOME/vexa/tmp (default ~/.local/share/vexa/tmp).
std::filesystem::path app_tmp_dir();
// Component-wise path equality (trailing separators do not matter, letter case does).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool in_flatpak();
// The folder of VEXA's own private files (a CLI turn's token and prompts), which no grant
// reaches and no sandbox shows: "vexa-<uid>" in $XDG_RUNTIME_DIR (inside a Flatpak, in the
// app's folder there, which the host shares), else in the system's temporary folder.
std::filesystem::path private_files_dir();

// What a CLI agent keeps of its own (sign-in, sessions, settings), where the agent finds it
// from its environment: it needs them writable, and no agent's file tools read them.
struct CliAgentState {
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> files;
  // Inside those, what holds the user's settings for it: what it runs (hooks, plugins, MCP
  // servers, custom tools) and its instructions. A run outside VEXA takes them up, so the
  // agent only reads them.
  std::vector<std::filesystem::path> settings;
};
// $CLAUDE_CONFIG_DIR, else ~/.claude and ~/.claude.json.
CliAgentState claude_code_state();
// $CODEX_HOME, else ~/.codex.
CliAgentState codex_state();
// Its folders in $XDG_DATA_HOME, $XDG_STATE_HOME, $XDG_CACHE_HOME and $XDG_CONFIG_HOME (each
// defaulting below the home folder as the base directory convention says): it writes into
// its settings folder on every start (a .gitignore, its plugins' packages), so that one is
// its own too.
CliAgentState opencode_state();

}  // namespace vexa::config
