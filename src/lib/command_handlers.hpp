#pragma once
// Handlers of the command table, by family. Each reads its arguments with the readers of
// app/dispatcher.hpp and calls its body.
#include "app/dispatcher.hpp"
#include "util/task.hpp"

namespace vexa {

}  // namespace vexa
