#pragma once
// The variables that tell the stand-in CLI (tests/support/stand_in_cli.py) the folder it
// records its calls in and takes its plans from. An agent's wall passes it only the agent's
// own variables of VEXA's environment: one for each agent it stands in for.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vexa::testing {

inline std::vector<std::pair<std::string, std::string>> stand_in_cli_env(
    const std::filesystem::path& dir, std::vector<std::pair<std::string, std::string>> more = {}) {
  for (const char* name : {"CLAUDE_STAND_IN_CLI_DIR", "CODEX_STAND_IN_CLI_DIR", "OPENCODE_STAND_IN_CLI_DIR"})
    more.emplace_back(name, dir.string());
  return more;
}

}  // namespace vexa::testing
