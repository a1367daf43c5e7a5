// Runs the three credential store operations against the Secret Service of whatever
// session bus the environment names, and prints one line per outcome. With `store ACCOUNT
// SECRET` or `read ACCOUNT` it does that alone, for a provider connection's account, and
// prints the outcome (the secret read, "none", or the error).
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

int main(int argc, char** argv) {
  auto store = vexa::platform::secret_service_store();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "store" && argc == 4) {
    auto write = vexa::platform::store_provider_secret(*store, argv[2], argv[3]);
    std::printf("%s\n", write ? "ok" : write.error().text.c_str());
    return write ? 0 : 1;
  }
  if (mode == "read" && argc == 3) {
    auto read = vexa::platform::read_provider_secret(*store, argv[2]);
    std::printf("%s\n", read ? (*read ? read->value().c_str() : "none") : read.error().text.c_str());
    return read ? 0 : 1;
  }
  auto read = vexa::platform::read_provider_secret(*store, "provider-connection::probe");
  std::printf("read: %s\n", read ? (*read ? "found" : "none") : read.error().text.c_str());
  auto write = vexa::platform::store_provider_secret(*store, "provider-connection::probe", "probe-secret-value");
  std::printf("write: %s\n", write ? "ok" : write.error().text.c_str());
  auto remove = vexa::platform::delete_provider_secret(*store, "provider-connection::probe");
  std::printf("remove: %s\n", remove ? "ok" : remove.error().text.c_str());
  return 0;
}
