#pragma once
#include <memory>

namespace vexa {

struct AppState;

// Starts the background work of the application once the bridge is up and returns at
// once: workspace storage and database opening, scheduler population, and the tasks of
// the subsystems that provide them.
void setup_app(std::shared_ptr<AppState> state);

}  // namespace vexa
