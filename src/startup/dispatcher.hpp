#pragma once
// The command dispatcher: one table of the UI's named commands, each with its mode and a
// handler that reads its arguments by key and runs its body (app/command.hpp).
#include <span>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa {

struct AppState;

// The table, sorted by name (command_table.cpp).
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Answers one call. Unknown names answer "Command {name} not found".
rt::Task<CommandOutcome> dispatch(AppState& state, std::string name, std::string body);

}  // namespace vexa
