// Runs the three credential store operations against the Secret Service of whatever
// session bus the environment names, and prints one line per outcome.
#include <cstdio>
#include <string>

#include "platform/credential_store.hpp"

int main() {
  auto store = vexa::platform::secret_service_store();
  auto read = vexa::platform::read_provider_secret(*store, "provider-connection::probe");
  std::printf("read: %s\n", read ? (*read ? "found" : "none") : read.error().text.c_str());
  auto write = vexa::platform::store_provider_secret(*store, "provider-connection::probe", "probe-secret-value");
  std::printf("write: %s\n", write ? "ok" : write.error().text.c_str());
  auto remove = vexa::platform::delete_provider_secret(*store, "provider-connection::probe");
  std::printf("remove: %s\n", remove ? "ok" : remove.error().text.c_str());
  return 0;
}
