#pragma once
// The reliability checks leave one summary line each in <build>/reliability/<name>.txt;
// the test script prints them all at its end. A check that failed or could not run says
// so in place of what it measured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa::testing {

inline void write_summary_line(const std::string& name, const std::string& line) {
  const char* bin = std::getenv("VEXA_BIN_DIR");
#ifdef VEXA_BINARY_DIR
  const char* fallback = VEXA_BINARY_DIR;
#else
  const char* fallback = ".";
#endif
  std::filesystem::path dir = std::filesystem::path(bin && *bin ? bin : fallback) / "reliability";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / (name + ".txt"), std::ios::trunc) << line << "\n";
}

// What the check measured, written when the current test has not failed so far; otherwise
// a line naming the failed test.
inline void report_summary(const std::string& name, const std::string& line) {
  if (!::testing::Test::HasFailure()) return write_summary_line(name, line);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string which = test ? std::string(test->test_suite_name()) + "." + test->name() : name;
  write_summary_line(name, name + ": FAILED (" + which + ")");
}

// A check that cannot run here, and why; the caller then skips the test.
inline void report_skipped(const std::string& name, const std::string& why) {
  write_summary_line(name, name + ": skipped: " + why);
}

}  // namespace vexa::testing
