#pragma once
// Starting a child that gets some of our descriptors: those its helpers' protocols name by
// number (a readiness pipe, a namespace to join).
#include <span>

#include "platform/process.hpp"

namespace vexa::platform {

// spawn, with `pass_fds` becoming the child's descriptors 3, 4, ... in this order (ours
// stay open); every other descriptor above 2 stays out of the child, as with spawn.
Result<Process> spawn_passing(const Command& command, std::span<const int> pass_fds);

}  // namespace vexa::platform
