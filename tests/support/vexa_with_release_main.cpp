// `vexa` with the updater settings of a test instead of the build's own:
//   vexa_with_release --release-endpoint URL --release-pubkey KEY [--bundle-type KIND] [vexa options]
// The whole command line is kept, so a restart into the same program keeps them too.
#include <string_view>

#include "app/app_context.hpp"
#include "startup/run.hpp"

int main(int argc, char** argv) {
  auto context = vexa::built_in_app_context();
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--release-endpoint") context.updater.endpoint = argv[++i];
    else if (flag == "--release-pubkey") context.updater.pubkey = argv[++i];
    else if (flag == "--bundle-type") context.updater.bundle_type = argv[++i];
  }
  return vexa::run(argc, argv, context);
}
