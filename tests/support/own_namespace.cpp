/*
 * Runs the test program again inside a namespace of its own when a selected test needs one. Tests
 * are listed through name_tests_for; before the first test, SetUp looks for a listed one that will
 * run and replaces the process with a launcher, which starts the same program again. That second
 * run finds the launcher's variable and records the outcome that in_own and own_problem report.
 * Names must therefore be listed before SetUp.
 */
#include "support/own_namespace.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace vexa::testing {
namespace {

struct Kind {
  const char* launcher;  // in the build folder (tests/support/<launcher>_main.cpp)
  const char* variable;  // the namespace's id it sets; <variable>_PROBLEM: why there is none
  const char* entry;     // of /proc/self/ns
  std::vector<std::string> tests;
  bool entered = false;
  // Means something only while entered is false; it is not cleared on success.
  std::string problem;
};

// A local static is built on first use, so names can be added during static initialization of
// another source file, whose order is not fixed. The enum value is the index, so the entries must
// keep the enum's order.
Kind& kind_of(OwnNamespace which) {
  static std::array<Kind, 2> kinds = {
      Kind{"own_network",
           "VEXA_OWN_NETWORK",
           "net",
           {},
           false,
           "no test of this process was named to run a real CLI agent (RealCliTests)"},
      Kind{"own_mounts",
           "VEXA_OWN_MOUNTS",
           "mnt",
           {},
           false,
           "no test of this process was named to mount (OwnMountTests)"},
  };
  return kinds[static_cast<std::size_t>(which)];
}

// readlink adds no terminator, so the returned length bounds the text. Failure gives an empty
// string.
std::string namespace_id(const char* entry) {
  std::array<char, 64> id{};
  ssize_t n = ::readlink((std::string("/proc/self/ns/") + entry).c_str(), id.data(), id.size() - 1);
  return n > 0 ? std::string(id.data(), static_cast<std::size_t>(n)) : std::string();
}

// The program as it was started, its arguments and its environment, run again through the
// launcher.
[[noreturn]] void run_again_through(const char* name) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments end in NUL, so "t", NUL, NUL yields "t" and an empty argument, which is kept.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  const std::string launcher = std::string(VEXA_BINARY_DIR) + "/" + name;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launcher.c_str()));
  // Replaces the original argv[0], which may be a bare name: the launcher uses execv, which does
  // not search PATH.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  argv.push_back(const_cast<char*>(self.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  // exec discards buffered output, so it is written first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(launcher.c_str(), argv.data());
  std::fprintf(stderr, "cannot run %s: %s\n", launcher.c_str(), std::strerror(errno));
  std::_Exit(127);
}

// A listed "Net" selects the whole suite, "Net.Get" a single test.
bool named(const Kind& kind, const ::testing::TestInfo& test) {
  const std::string suite = test.test_suite_name();
  const std::string full = suite + "." + test.name();
  return std::any_of(kind.tests.begin(), kind.tests.end(),
                     [&](const std::string& t) { return t == suite || t == full; });
}

// Before the first test: for each kind in turn, a process that is to run a test named for it
// runs again through its launcher, unless it is that run.
class OwnNamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A process that needs both kinds is replaced once for each: the next run finds the first
    // kind's variable set and moves on to the second.
    for (auto which : {OwnNamespace::network, OwnNamespace::mounts}) {
      Kind& kind = kind_of(which);
      if (const char* id = std::getenv(kind.variable)) {
        // The variable may have been inherited by a process in another namespace, so it is
        // compared with the real id. The check for an empty value keeps it from matching a failed
        // read.
        kind.entered = *id && namespace_id(kind.entry) == id;
        if (!kind.entered) kind.problem = std::string(kind.variable) + " does not name this process's namespace";
        // What the launcher left to this process to mount with is not its children's.
        if (which == OwnNamespace::mounts) ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        // Even a mismatched id ends here, which prevents an endless chain of launches.
        continue;
      }
      if (const char* why = std::getenv((std::string(kind.variable) + "_PROBLEM").c_str())) {
        kind.problem = why;
        continue;
      }
      const auto* unit = ::testing::UnitTest::GetInstance();
      // should_run() reflects the test filter, so listed tests that were filtered out cause no
      // launch.
      for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j)
          if (suite->GetTestInfo(j)->should_run() && named(kind, *suite->GetTestInfo(j)))
            run_again_through(kind.launcher);
      }
    }
  }
};

// Registered during static initialization, ahead of the test run; GoogleTest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kOwnNamespaces =
    ::testing::AddGlobalTestEnvironment(new OwnNamespaceEnvironment);

}  // namespace

void name_tests_for(OwnNamespace which, std::initializer_list<const char*> tests) {
  for (const char* t : tests) kind_of(which).tests.emplace_back(t);
}

bool in_own(OwnNamespace which) { return kind_of(which).entered; }
std::string own_problem(OwnNamespace which) { return kind_of(which).problem; }

// Takes the error number as an argument, so later calls that change errno do not matter. The
// namespace's problem is added only when the process is not in its own.
std::string mount_refusal(int error) {
  std::string why = std::strerror(error);
  if (!in_own(OwnNamespace::mounts))
    why += " (no mount namespace of its own: " + own_problem(OwnNamespace::mounts) + ")";
  return why;
}

}  // namespace vexa::testing
