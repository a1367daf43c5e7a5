#pragma once
#include <optional>
#include <string>

namespace vexa::updates {

// The updater settings of the application context: fixed when the program is built.
struct UpdaterConfig {
  std::string endpoint;                    // the release manifest, latest.json of the latest release
  std::string pubkey;                      // Base64 of the minisign public-key file; empty: none
  std::string current_version;             // the running application's version
  std::optional<std::string> bundle_type;  // the installer kind recorded in the build
};

}  // namespace vexa::updates
