#pragma once
// The reliability checks leave one summary line each in <build>/reliability/<name>.txt;
// the test script prints them all at its end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa::testing {

inline void report_summary(const std::string& name, const std::string& line) {
  const char* bin = std::getenv("VEXA_BIN_DIR");
  std::filesystem::path dir = std::filesystem::path(bin && *bin ? bin : ".") / "reliability";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / (name + ".txt"), std::ios::trunc) << line << "\n";
}

}  // namespace vexa::testing
