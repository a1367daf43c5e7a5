#pragma once
// Namespaces a test program enters before its first test, by running again through a
// launcher of tests/support: a namespace of some kinds takes only a process of one thread,
// and the toolkit's libraries start threads as they load. A process that is to run a named
// test (or a test of a named suite) runs again through the launcher, unless it is that run.
//
// - network: own_network, a network whose only interface is its loopback (for the tests
//   that run a real CLI agent, cli_agents.hpp).
// - mounts: own_mounts, a mount namespace whose mounts are the process's own and end with
//   it, where the test may mount (in a user namespace of its own, mapped to the same user,
//   where the user is not root).
#include <initializer_list>
#include <string>

namespace vexa::testing {

enum class OwnNamespace { network, mounts };

// Names, at their definition, the tests that need the namespace.
void name_tests_for(OwnNamespace kind, std::initializer_list<const char*> tests);

// Whether this process is in that namespace; why not, where it is not.
bool in_own(OwnNamespace kind);
std::string own_problem(OwnNamespace kind);

// Tests that mount (a small filesystem, a folder bound onto itself).
struct OwnMountTests {
  OwnMountTests(std::initializer_list<const char*> tests) { name_tests_for(OwnNamespace::mounts, tests); }
};

// Why a mount failed with `error` here: its text, and why this process has no mount
// namespace of its own where it has none.
std::string mount_refusal(int error);

}  // namespace vexa::testing
