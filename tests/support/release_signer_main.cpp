// Makes update keys and signs packages for tests and trials of the updater:
//   release_signer keygen DIR        writes DIR/key.pub (the build's VEXA_UPDATE_PUBKEY text)
//                                    and DIR/key.sec, and prints the public key
//   release_signer sign DIR FILE     prints FILE's signature (the manifest's `signature`)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/release_signing.hpp"

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  using namespace vexa::testing;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) {
    std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    auto key = make_signing_key();
    std::string pub = public_key_text(key);
    std::ofstream(dir / "key.pub") << pub;
    std::ofstream(dir / "key.sec", std::ios::binary) << key.seed << key.key_id;
    std::filesystem::permissions(dir / "key.sec",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::printf("%s\n", pub.c_str());
    return 0;
  }
  if (cmd == "sign" && argc == 4) {
    std::string sec = slurp(std::filesystem::path(argv[2]) / "key.sec");
    if (sec.size() != 40) {
      std::fprintf(stderr, "no key in %s (run keygen first)\n", argv[2]);
      return 1;
    }
    auto key = signing_key_from_seed(sec.substr(0, 32), sec.substr(32));
    std::printf("%s\n", sign_package(key, slurp(argv[3])).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: release_signer keygen DIR | release_signer sign DIR FILE\n");
  return 2;
}
