#pragma once
// The framework commands the page calls beside the application's own: opening URLs,
// file dialogs and the clipboard.
#include <span>

#include "lib/dispatcher.hpp"

namespace vexa::commands {

// Sorted by name.
std::span<const CommandSpec> plugin_command_table();

}  // namespace vexa::commands
