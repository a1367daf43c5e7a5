#pragma once
// What a CLI agent's wall makes of the agent's own state (config::CliAgentState): its
// folders writable, its files as a copy for the turn, its user's settings folders read-only
// (and, where it writes into its settings folder on every start, a folder of VEXA's own in
// their place that shows the user's entries), and its settings in its folders held: those
// there read-only, those not there never made (by the guard), with whatever its settings
// name that lies in its folders (the scripts its hooks, helpers and MCP servers run). A run
// outside VEXA acts on all of these; nothing the agent does in its wall changes them.
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/paths.hpp"
#include "util/result.hpp"

namespace vexa::assistant::sandbox {

struct AgentStateMounts {
  std::vector<std::filesystem::path> writable;  // its folders, made to exist, where they really are
  // (the turn's copy, where the agent finds it)
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> copies;
  std::vector<std::filesystem::path>
      read_only;                            // existing settings and the folders it only reads, where they really are
  std::vector<std::filesystem::path> held;  // for the guard: entries neither made nor moved away
  std::vector<std::pair<std::string, std::string>> environment;  // pointing it at VEXA's folders for it
};

// The mounts of `state` for a turn whose private folder is `turn_dir` (the copies and VEXA's
// own folders go there). An existing setting that really lies in one of `writable_roots` is
// held read-only too.
Result<AgentStateMounts> prepare_agent_state(const config::CliAgentState& state, const std::filesystem::path& turn_dir,
                                             std::span<const std::filesystem::path> writable_roots);

// The absolute paths a settings file names for programs to run: in JSON (comments allowed),
// the strings under "command", "args", "plugin" and the credential helpers' keys; in TOML
// (by its extension), the values of command, args and notify keys. Each string is split into
// words as a shell would at its separators; "~", $HOME and the variables of `vars` are
// expanded at a word's start, a "file://" prefix dropped. Files over 4 MiB name nothing.
std::vector<std::filesystem::path> paths_named_by_settings(const std::filesystem::path& file,
                                                           const std::map<std::string, std::filesystem::path>& vars);

// The entries that hold `entry` in place below `folder` (which holds it): each component
// from `folder` down to `entry`, or down to the first one that is missing.
std::vector<std::filesystem::path> hold_chain(const std::filesystem::path& folder, const std::filesystem::path& entry);

}  // namespace vexa::assistant::sandbox
