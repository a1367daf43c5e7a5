#pragma once
// A workspace whose commands run in the guarded sandbox, and their outcomes read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/guard/attempts.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/test_support.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::sandbox {

template <class Base = ::testing::Test>
struct GuardedWorkspace : Base {
  rt::Runtime runtime{2, 2};
  shell_test::TempDir dir;
  std::filesystem::path ws = dir.path / "ws";
  tools::SandboxSpec spec;

  // Skips where bubblewrap or one of `programs` is missing, fails where the guard is: false
  // then, and the test's body does not run.
  bool ready(std::initializer_list<const char*> programs = {"python3"}) {
    auto skip = [](const std::string& why) { GTEST_SKIP() << why; };
    const auto& bwrap = bwrap_availability();
    if (!bwrap) {
      skip("bubblewrap cannot run here: " + bwrap.error().text);
      return false;
    }
    const auto& guard = guard_availability();
    if (!guard) {
      [&] { FAIL() << guard.error(); }();
      return false;
    }
    for (const char* program : programs)
      if (!platform::find_program(program)) {
        skip(std::string(program) + " is needed");
        return false;
      }
    return true;
  }

  Result<ShellRunResult> run(const std::string& script) {
    return shell_test::run_async(runtime, run_sandboxed_command({"bash", "-c", script}, ws, spec, 60000, 200000));
  }
  // Each command's outcome: "made", or what it said last.
  std::map<std::string, std::string> attempt(const attempts::Tries& tries) {
    auto r = run(attempts::script_of(tries));
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    return attempts::outcomes_of(r->stdout_text);
  }
};

}  // namespace vexa::assistant::sandbox
