#pragma once
// The framework commands the page calls beside the application's own (opening URLs, file
// dialogs, the clipboard's images, the window's queries), and the grant that decides which
// of them the main window may call at all.
#include <span>
#include <string_view>

#include "app/command.hpp"

namespace vexa::commands {

// Sorted by name.
std::span<const CommandSpec> plugin_command_table();

// Whether the main window's grant holds the full "plugin:<namespace>|<command>" name.
bool plugin_command_granted(std::string_view name);

}  // namespace vexa::commands
