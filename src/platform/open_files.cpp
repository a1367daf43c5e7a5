/*
 * Raises the process's soft descriptor limit and works out how many database connections fit under
 * a given limit.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace vexa::platform {
namespace {

std::uint64_t as_count(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}

}  // namespace

OpenFileLimit raise_open_file_limit() {
  rlimit lim{};
  // On failure both counts stay 0.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  OpenFileLimit out{as_count(lim.rlim_cur), as_count(lim.rlim_cur)};
  if (lim.rlim_cur == lim.rlim_max) return out;
  rlimit raised{lim.rlim_max, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = as_count(lim.rlim_max);
  return out;
}

std::uint64_t database_connection_room(std::uint64_t open_file_limit) {
  if (open_file_limit == std::numeric_limits<std::uint64_t>::max()) return 0;  // no bound needed
  // A limit of 1,024 reserves 256 and leaves 768 / 3 = 256 connections; below 32 the floor of 8
  // takes over.
  const std::uint64_t reserve = std::min<std::uint64_t>(256, open_file_limit / 4);
  return std::max<std::uint64_t>(8, (open_file_limit - reserve) / 3);
}

}  // namespace vexa::platform
