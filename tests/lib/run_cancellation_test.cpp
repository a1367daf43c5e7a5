/*
 * Checks the registry that lets a run be cancelled by its string key. A registration hands out a
 * token, a cancel reaches the live registrations under its key and says whether it found one, and
 * dropping a registration takes out that one alone.
 */
#include <gtest/gtest.h>

#include "lib/run_cancellation.hpp"

namespace vexa {
namespace {

TEST(RunCancellation, UnknownKeysAndRepeatedCancels) {
  EXPECT_FALSE(cancel_registered_run("rc-unknown"));
  auto reg = register_run_cancellation("rc-a");
  EXPECT_TRUE(cancel_registered_run("rc-a"));
  EXPECT_TRUE(cancel_registered_run("rc-a"));
  EXPECT_TRUE(reg.token().is_cancelled());
}

TEST(RunCancellation, SecondRegistrationKeepsTheFirstCancellable) {
  auto a = std::make_unique<RunCancellationRegistration>(register_run_cancellation("rc-k"));
  auto b = register_run_cancellation("rc-k");
  EXPECT_TRUE(cancel_registered_run("rc-k"));
  EXPECT_TRUE(b.token().is_cancelled());
  EXPECT_TRUE(a->token().is_cancelled());
}

TEST(RunCancellation, DroppingTheOlderLeavesTheNewer) {
  auto a = std::make_unique<RunCancellationRegistration>(register_run_cancellation("rc-d"));
  CancellationToken a_token = a->token();
  auto b = std::make_unique<RunCancellationRegistration>(register_run_cancellation("rc-d"));
  // The token taken above outlives its registration, so it can show that the later cancel no
  // longer reaches it.
  a.reset();
  EXPECT_TRUE(cancel_registered_run("rc-d"));
  EXPECT_TRUE(b->token().is_cancelled());
  EXPECT_FALSE(a_token.is_cancelled());
  b.reset();
  EXPECT_FALSE(cancel_registered_run("rc-d"));
}

}  // namespace
}  // namespace vexa
