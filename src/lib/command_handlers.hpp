#pragma once
// Handlers of the command table, by family. Each reads its arguments with the readers of
// lib/dispatcher.hpp and calls its body.
#include "lib/dispatcher.hpp"
#include "util/task.hpp"

namespace vexa {

rt::Task<CommandOutcome> not_available_async(CommandCall& c);

}  // namespace vexa
