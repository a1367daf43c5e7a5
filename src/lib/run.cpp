/*
 * Installs the log, writes one start-up line and returns 0.
 */
#include "lib/run.hpp"

#include "util/log.hpp"

namespace vexa {

int run(int, char**) {
  log::install();
  log::info("vexa_lib", "VEXA starting up...");
  return 0;
}

}  // namespace vexa
