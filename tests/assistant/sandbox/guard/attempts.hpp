#pragma once
// Labelled commands run in one script, each one's outcome read back: "made", or the last
// words of what it said.
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::assistant::sandbox::attempts {

using Tries = std::vector<std::pair<std::string, std::string>>;

inline std::string script_of(const Tries& tries) {
  std::string script;
  for (const auto& [label, command] : tries)
    script +=
        "out=$( { " + command + "; } 2>&1 ) && echo '" + label + ": made' || echo \"" + label + ": ${out##*: }\"\n";
  return script;
}

inline std::map<std::string, std::string> outcomes_of(std::string_view output) {
  std::map<std::string, std::string> seen;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);)
    if (auto colon = line.find(": "); colon != std::string::npos) seen[line.substr(0, colon)] = line.substr(colon + 2);
  return seen;
}

}  // namespace vexa::assistant::sandbox::attempts
