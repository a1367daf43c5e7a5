#pragma once

namespace vexa {

// The whole life of the process: start-up, the window (or headless loop), shutdown.
int run(int argc, char** argv);

}  // namespace vexa
