#pragma once
// Small files for tests: written whole (folders made first) and read back whole.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vexa::testing {

inline void write_test_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Empty when the file cannot be read.
inline std::string read_test_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vexa::testing
