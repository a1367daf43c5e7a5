#pragma once
// The process's limit on open descriptors.
#include <cstdint>

namespace vexa::platform {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit the process inherited
  std::uint64_t now = 0;     // the soft limit in force; UINT64_MAX for no limit
};

// Raises the soft limit to the hard one: the inherited soft limit (1,024 on most
// desktops) is far below what thousands of workspace databases need. Child processes
// inherit the raised limit.
OpenFileLimit raise_open_file_limit();

// How many database connections fit beside the descriptors the rest of the process may
// need (page connections, HTTP, child processes' pipes), each connection counted as three;
// 0 (no bound) when the limit is unlimited.
std::uint64_t database_connection_room(std::uint64_t open_file_limit);

}  // namespace vexa::platform
