#pragma once
// The build-time description of the application: identity and the updater settings.
// Built once at start-up and never changed.
#include <string>

#include "updates/config.hpp"

namespace vexa {

struct AppContext {
  std::string name = "vexa";
  std::string identifier = "app.vexa.VEXA";
  std::string version;
  updates::UpdaterConfig updater;
};

// The context this program was built with (the build settings VEXA_UPDATE_ENDPOINT,
// VEXA_UPDATE_PUBKEY and VEXA_BUNDLE_TYPE).
AppContext built_in_app_context();

}  // namespace vexa
