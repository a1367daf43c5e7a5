#pragma once

namespace vexa {

struct AppContext;

// The whole life of the process: start-up, the window (or headless loop), shutdown, and
// a restart into an installed update.
int run(int argc, char** argv, const AppContext& context);

}  // namespace vexa
