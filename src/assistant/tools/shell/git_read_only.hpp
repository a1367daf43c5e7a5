#pragma once
// Git that a command runs without the user's decision reads repositories the agent may
// have written. Fixed settings in the environment take the place of everything git would
// otherwise take from them to run a program (fsmonitor, hooks, pager, ssh, signature
// programs, transports, submodule recursion), and the global and system configuration
// are not read. What the environment cannot fix — drivers for filters and diffs, an
// external diff, includes — and what would start a transport behind it (a partial
// clone, a promisor remote, a remote's programs, a proxy) is looked for in the
// repositories before the command runs.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::assistant::tools {

// Adds the fixed settings to the environment of a sandboxed command.
void add_read_only_git_environment(std::map<std::string, std::string>& environment);

// For a folder git starts in: why a repository git can reach from there could still make
// it run a program (a filter or diff driver, an external diff, an include, a partial
// clone or a remote's program, a link where `.git` should be, a configuration it cannot
// read), or none. A folder that is itself a repository counts as one.
std::optional<std::string> read_only_git_hazard(const std::filesystem::path& start);

// What the configuration text sets that git reads only from files and that runs
// programs; none when it sets nothing of the kind. A text git would refuse counts too.
std::optional<std::string> git_config_hazard(std::string_view text);

}  // namespace vexa::assistant::tools
