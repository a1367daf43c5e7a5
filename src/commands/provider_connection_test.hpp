/*
 * Defines the test's answer and its JSON form: a failed check is an ordinary result with success
 * false and a reason, while a pass leaves the error out.
 */
#pragma once
// What provider_connection_test answers.
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace vexa::commands {

struct ConnectionTestResult {
  bool success = false;
  std::optional<std::string> error;  // absent on success
};

}  // namespace vexa::commands

namespace vexa::json {
template <>
inline constexpr auto describe<commands::ConnectionTestResult> = record<commands::ConnectionTestResult>(
    "ConnectionTestResult", req("success", &commands::ConnectionTestResult::success),
    opt("error", &commands::ConnectionTestResult::error).skip_none());
}  // namespace vexa::json
