#include <gtest/gtest.h>

#include "assistant/runs/cancellation.hpp"

namespace vexa::assistant::runs {
namespace cancellation_test {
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

// A Stop that found no run: a run registering while its caller ends the row starts
// stopped; once the Stop is done, a later registration is the run's own again.
TEST(RunCancellation, AStopBeforeTheRunRegistersStillStopsIt) {
  RunCancellationRegistry runs;
  {
    auto stop = runs.stop_run("rc-early");
    EXPECT_FALSE(stop.reached_run());
    auto second = runs.stop_run("rc-early");
    auto late = runs.register_run_cancellation("rc-early");
    EXPECT_TRUE(late.token().is_cancelled());
    auto other = runs.register_run_cancellation("rc-other");
    EXPECT_FALSE(other.token().is_cancelled());
  }
  EXPECT_FALSE(runs.register_run_cancellation("rc-early").token().is_cancelled());

  auto registered = runs.register_run_cancellation("rc-now");
  {
    auto stop = runs.stop_run("rc-now");
    EXPECT_TRUE(stop.reached_run());
    EXPECT_TRUE(registered.token().is_cancelled());
  }
  EXPECT_FALSE(runs.register_run_cancellation("rc-after").token().is_cancelled());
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
}  // namespace cancellation_test
}  // namespace vexa::assistant::runs
