/*
 * Fills the application's context from the build settings; a blank bundle type leaves the updater
 * configuration's own default in place.
 */
#include "app/app_context.hpp"

#include "vexa/build_info.hpp"

namespace vexa {

AppContext built_in_app_context() {
  AppContext c;
  c.version = build_info::version;
  c.updater.endpoint = build_info::update_endpoint;
  c.updater.pubkey = build_info::update_pubkey;
  c.updater.current_version = c.version;
  if (*build_info::bundle_type) c.updater.bundle_type = build_info::bundle_type;
  return c;
}

}  // namespace vexa
