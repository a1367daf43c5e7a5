#pragma once
// A new workspace made from an existing one (files, memory, agents under new ids, a note
// for its agents; a database of its own), and the removal of a workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::commands {

rt::Task<CommandOutcome> workspace_fork(CommandCall& c);
rt::Task<CommandOutcome> workspace_delete(CommandCall& c);

}  // namespace vexa::commands
