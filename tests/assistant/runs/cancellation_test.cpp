#include <gtest/gtest.h>

#include "assistant/runs/cancellation.hpp"

namespace vexa::assistant::runs {
namespace {

TEST(RunCancellation, UnknownKeysAndRepeatedCancels) {
  RunCancellationRegistry runs;
  EXPECT_FALSE(runs.cancel_registered_run("rc-unknown"));
  auto reg = runs.register_run_cancellation("rc-a");
  EXPECT_TRUE(runs.cancel_registered_run("rc-a"));
  EXPECT_TRUE(runs.cancel_registered_run("rc-a"));
  EXPECT_TRUE(reg.token().is_cancelled());
}

TEST(RunCancellation, SecondRegistrationKeepsTheFirstCancellable) {
  RunCancellationRegistry runs;
  auto a = std::make_unique<RunCancellationRegistration>(runs.register_run_cancellation("rc-k"));
  auto b = runs.register_run_cancellation("rc-k");
  EXPECT_TRUE(runs.cancel_registered_run("rc-k"));
  EXPECT_TRUE(b.token().is_cancelled());
  EXPECT_TRUE(a->token().is_cancelled());
}

TEST(RunCancellation, DroppingTheOlderLeavesTheNewer) {
  RunCancellationRegistry runs;
  auto a = std::make_unique<RunCancellationRegistration>(runs.register_run_cancellation("rc-d"));
  CancellationToken a_token = a->token();
  auto b = std::make_unique<RunCancellationRegistration>(runs.register_run_cancellation("rc-d"));
  a.reset();
  EXPECT_TRUE(runs.cancel_registered_run("rc-d"));
  EXPECT_TRUE(b->token().is_cancelled());
  EXPECT_FALSE(a_token.is_cancelled());
  b.reset();
  EXPECT_FALSE(runs.cancel_registered_run("rc-d"));
}

// Each owner keeps its own runs; a run task that ends after its owner is gone only drops
// its registration.
TEST(RunCancellation, RegistriesAreSeparateAndMayEndBeforeTheirRuns) {
  auto first = std::make_unique<RunCancellationRegistry>();
  RunCancellationRegistry second;
  auto reg = first->register_run_cancellation("rc-s");
  EXPECT_FALSE(second.cancel_registered_run("rc-s"));
  EXPECT_EQ(second.registered_run_count(), 0u);
  EXPECT_EQ(first->registered_run_count(), 1u);
  first.reset();
  EXPECT_FALSE(reg.token().is_cancelled());
  RunCancellationRegistration moved = std::move(reg);
  moved = RunCancellationRegistration();
}

}  // namespace
}  // namespace vexa::assistant::runs
