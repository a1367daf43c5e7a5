// Prints the names of the commands the page may call, the application's own and the
// framework ones, as one JSON array in table order.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands/plugins.hpp"
#include "startup/dispatcher.hpp"

int main() {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& spec : vexa::command_table()) names.push_back(std::string(spec.name));
  for (const auto& spec : vexa::commands::plugin_command_table()) names.push_back(std::string(spec.name));
  std::puts(names.dump().c_str());
  return 0;
}
