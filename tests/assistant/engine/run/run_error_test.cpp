/*
 * Checks that make_run_not_found_error turns an absent run into a persistence error naming the id
 * that was asked for, and hands a present run back as its value.
 */
#include <gtest/gtest.h>

#include "assistant/engine/run/run_error.hpp"

namespace vexa::assistant {
namespace run_error_test {
namespace {

TEST(RunStartErrors, AMissingRunIsAPersistenceErrorNamingIt) {
  auto missing = make_run_not_found_error(std::nullopt, "run-7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_run_start_error(missing.error()), "persistence error: run not found: run-7");
  records::AssistantRun r;
  r.id = "run-7";
  EXPECT_EQ(make_run_not_found_error(r, "run-7")->id, "run-7");
}

}  // namespace
}  // namespace run_error_test
}  // namespace vexa::assistant
