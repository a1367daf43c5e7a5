#include "support/cli_agents.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vexa::testing {
namespace {

std::vector<std::string>& named_suites() {
  static std::vector<std::string> suites;
  return suites;
}

struct OwnNetwork {
  bool entered = false;
  std::string problem = "no test of this process was named to run a real CLI agent (RealCliTests)";
};
OwnNetwork& own_network() {
  static OwnNetwork state;
  return state;
}

// Where this process's network namespace is ("net:[...]").
std::string network_namespace() {
  std::array<char, 64> id{};
  ssize_t n = ::readlink("/proc/self/ns/net", id.data(), id.size() - 1);
  return n > 0 ? std::string(id.data(), static_cast<std::size_t>(n)) : std::string();
}

// The program as it was started, its arguments and its environment, run again through
// own_network (tests/support/own_network_main.cpp): a network namespace takes only a process
// of one thread, and the toolkit's libraries start threads as they load.
[[noreturn]] void run_again_in_own_network() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  const std::string launcher = std::string(VEXA_BINARY_DIR) + "/own_network";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launcher.c_str()));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  argv.push_back(const_cast<char*>(self.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(launcher.c_str(), argv.data());
  std::fprintf(stderr, "cannot run %s: %s\n", launcher.c_str(), std::strerror(errno));
  std::_Exit(127);
}

// Before the first test: a process that is to run a test named in a RealCliTests runs again
// in a network of its own, unless it is that run.
class OwnNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& state = own_network();
    if (const char* id = std::getenv("VEXA_OWN_NETWORK")) {
      state.entered = *id && network_namespace() == id;
      if (!state.entered) state.problem = "VEXA_OWN_NETWORK does not name this process's network namespace";
      return;
    }
    if (const char* why = std::getenv("VEXA_OWN_NETWORK_PROBLEM")) {
      state.problem = why;
      return;
    }
    const auto* unit = ::testing::UnitTest::GetInstance();
    const auto& named = named_suites();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      if (std::find(named.begin(), named.end(), suite->name()) == named.end()) continue;
      for (int j = 0; j < suite->total_test_count(); ++j)
        if (suite->GetTestInfo(j)->should_run()) run_again_in_own_network();
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkEnvironment);

}  // namespace

RealCliTests::RealCliTests(std::initializer_list<const char*> suites) {
  for (const char* s : suites) named_suites().emplace_back(s);
}

bool in_own_network() { return own_network().entered; }
std::string own_network_problem() { return own_network().problem; }

std::optional<std::filesystem::path> real_agent(const std::filesystem::path& binary) {
  if (!std::filesystem::exists(binary)) return std::nullopt;
  if (!in_own_network()) {
    ADD_FAILURE() << "a real CLI agent runs only in a network of the test's own, which this process is not in: "
                  << own_network_problem();
    return std::nullopt;
  }
  return binary;
}

}  // namespace vexa::testing
