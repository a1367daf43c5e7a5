#pragma once
// A package tree as an installation lays one out, for the benchmarks whose cost grows with
// the folders of a workspace: 300 packages of five folders, ten files in each folder (1,801
// folders and 18,000 files in all, under `node_modules`).
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa::bench {

inline void make_package_tree(const std::filesystem::path& at) {
  for (int p = 0; p < 300; ++p) {
    auto pkg = at / "node_modules" / ("pkg" + std::to_string(p));
    std::filesystem::create_directories(pkg);
    for (int f = 0; f < 10; ++f) std::ofstream(pkg / ("file" + std::to_string(f) + ".js")) << f;
    for (const char* sub : {"lib", "dist", "src", "test", "types"}) {
      std::filesystem::create_directories(pkg / sub);
      for (int f = 0; f < 10; ++f) std::ofstream(pkg / sub / ("m" + std::to_string(f) + ".js")) << f;
    }
  }
}

}  // namespace vexa::bench
