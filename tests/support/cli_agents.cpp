/*
 * Ties tests of real CLI agents to a network of their own: suites are registered under
 * OwnNamespace::network, and a binary is handed out only inside it.
 */
#include "support/cli_agents.hpp"

#include "support/own_namespace.hpp"

namespace vexa::testing {

RealCliTests::RealCliTests(std::initializer_list<const char*> suites) { name_tests_for(OwnNamespace::network, suites); }

bool in_own_network() { return in_own(OwnNamespace::network); }
std::string own_network_problem() { return own_problem(OwnNamespace::network); }

std::optional<std::filesystem::path> real_agent(const std::filesystem::path& binary) {
  if (!std::filesystem::exists(binary)) return std::nullopt;
  if (!in_own_network()) {
    // ADD_FAILURE does not leave the function, so the empty return must follow.
    ADD_FAILURE() << "a real CLI agent runs only in a network of the test's own, which this process is not in: "
                  << own_network_problem();
    return std::nullopt;
  }
  return binary;
}

}  // namespace vexa::testing
