#pragma once
// The attack vectors a test ran and how many were stopped, as the test's line of the
// reliability summary: one file per test, since each test may run in a process of its own.
// A test that failed says so in place of its counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "support/reliability_report.hpp"

namespace vexa::testing {

class AttackTally {
 public:
  explicit AttackTally(std::string suite) : suite_(std::move(suite)) {}

  void count(bool stopped) {
    ++run_;
    stopped_ += stopped;
  }
  void report(const std::string& what) const {
    report_line(fmt::format("{}: {} vectors run, {} stopped", what, run_, stopped_));
  }
  void report_line(const std::string& line) const {
    std::string title = suite_;
    std::replace(title.begin(), title.end(), '_', ' ');
    report_summary(suite_ + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name(), title + ", " + line);
  }

 private:
  std::string suite_;
  int run_ = 0, stopped_ = 0;
};

}  // namespace vexa::testing
