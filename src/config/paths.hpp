#pragma once
// Where the application keeps its files. Nothing here creates a directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace vexa::config {

// The user's home directory (inside a Flatpak sandbox: the host's home, asked once).
std::optional<std::filesystem::path> home_dir();
// Runs a program (argv) to its end and answers its standard output when it exited 0; none
// when it did not start, failed or ran too long.
using CommandOutput = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
// How home_dir asks the host inside a Flatpak sandbox; set once at start-up, before the
// first home_dir(). Unset, the sandbox's HOME is taken.
void set_host_command_runner(CommandOutput run);
// VEXA_HOME when set and not empty (unchanged), else ~/.vexa, else the relative ".vexa".
std::filesystem::path app_home_dir();
// "~" and "~/rest" expand to the home directory; anything else is returned unchanged.
std::filesystem::path expand_home_path(const std::filesystem::path& p);
std::filesystem::path skill_sources_cache_dir();    // app home / cache / skill-sources
std::filesystem::path bundled_skills_dir();         // app home / cache / bundled / skills
std::filesystem::path app_skills_dir();             // app home / skills
std::filesystem::path agent_layers_dir();           // app home / cache / agent-layers
std::vector<std::string> default_workspace_dirs();  // {"~/.vexa/workspaces"}
// A `workspaceDirs` entry as a folder: expanded, and refused unless it is then an absolute
// path ("~user/x" and "a/~/b" are not expanded, and would name a folder below wherever the
// process happens to run): "Workspace directory must be an absolute path or start with ~/: {entry}".
Result<std::filesystem::path> workspace_dir_of(const std::string& entry);
// The entries that are folders (see workspace_dir_of), expanded, in order.
std::vector<std::filesystem::path> collect_workspace_dirs(const std::vector<std::string>& dirs);
// The user's base folders for settings, data, state and caches ($XDG_CONFIG_HOME,
// $XDG_DATA_HOME, $XDG_STATE_HOME, $XDG_CACHE_HOME when absolute, else their defaults below
// the home folder), in that order; none without either.
std::vector<std::filesystem::path> user_base_dirs();
// The scratch folder: $XDG_DATA_HOME/vexa/tmp (default ~/.local/share/vexa/tmp).
std::filesystem::path app_tmp_dir();
// Component-wise path equality (trailing separators do not matter, letter case does).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool in_flatpak();
// The folder of VEXA's own private files (a CLI turn's token and prompts), which no grant
// reaches and no sandbox shows: "vexa-<uid>" in $XDG_RUNTIME_DIR (inside a Flatpak, in the
// app's folder there, which the host shares), else in the system's temporary folder.
std::filesystem::path private_files_dir();

enum class CliAgent { ClaudeCode, Codex, OpenCode };

// What a CLI agent keeps of its own (sign-in, sessions, settings), where the agent finds it
// from its environment: no agent's file tools read any of it; inside its wall the agent
// writes its folders through a layer of the turn's own, works on a copy of its files and
// only reads the rest.
struct CliAgentState {
  CliAgent agent = CliAgent::ClaudeCode;
  std::vector<std::filesystem::path> folders;    // its own, written through the turn's layer
  std::vector<std::filesystem::path> files;      // its own, given to it as a copy for the turn
  std::vector<std::filesystem::path> read_only;  // its user's settings folders, which it reads only
  // What holds the user's settings for it, in those: what it runs (hooks, plugins, MCP
  // servers, custom tools, its own install and the tools it downloads) and its
  // instructions. A run outside VEXA takes them up, so the agent never writes or makes them.
  std::vector<std::filesystem::path> settings;
  // Of those, the folders it makes on every start whatever they are for: made (empty) for it
  // beforehand, and held as the rest.
  std::vector<std::filesystem::path> made_folders;
  // Set when it writes into its settings folder on every start: the variable that names the
  // folder holding that one (read_only[0]), which its wall points at a folder of VEXA's own.
  std::string settings_home_variable;
  // Set when it keeps its sessions in a database whose rows its user's own runs act on too:
  // the variable that names its database, and the file of VEXA's own it names instead,
  // written in place (its folder is VEXA's, which the user's runs never read).
  std::optional<std::pair<std::string, std::filesystem::path>> own_database;
};
// $CLAUDE_CONFIG_DIR, else ~/.claude; its global file .claude.json beside the settings folder
// (inside it with $CLAUDE_CONFIG_DIR).
CliAgentState claude_code_state();
// $CODEX_HOME, else ~/.codex.
CliAgentState codex_state();
// Its folders in $XDG_DATA_HOME, $XDG_STATE_HOME and $XDG_CACHE_HOME, and its settings folder
// in $XDG_CONFIG_HOME (each defaulting below the home folder as the base directory
// convention says). It writes into its settings folder on every start, so inside its wall it
// gets one of VEXA's own that shows the user's entries.
CliAgentState opencode_state();
// The three of them.
std::vector<CliAgentState> cli_agent_states();

}  // namespace vexa::config
