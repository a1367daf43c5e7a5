// Every command of the dispatcher's tables is sent malformed arguments through the real
// dispatcher: each call must end in time with an error text or a valid JSON result.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/plugins.hpp"
#include "commands/workspace_fixture.hpp"
#include "support/reliability_report.hpp"

namespace vexa {
namespace command_sweep_test {
namespace {

using testing::WorkspaceApp;

std::string nested(int depth, char open, char close, std::string_view inner = "1") {
  std::string s(depth, open);
  if (open == '{') {
    s.clear();
    for (int i = 0; i < depth; ++i) s += R"({"a":)";
    s += inner;
    s += std::string(depth, '}');
    return s;
  }
  return s + std::string(inner) + std::string(depth, close);
}

// Values put in place of one argument (JSON text, spliced into the body as is).
std::vector<std::string> bad_values() {
  return {
      "null",
      "true",
      "0",
      "-1",
      "18446744073709551616",
      "1.5",
      "-9.9e300",
      R"("")",
      R"("x")",
      "\"" + std::string(1 << 20, 'a') + "\"",
      "\"\xff\xfe\xc3\"",
      R"("\ud800")",
      "{}",
      R"({"unknown":1})",
      "[]",
      "[1]",
      R"(["x","y","z","w","v","u","t","s","r","q","p","o"])",
      nested(200, '[', ']'),
      nested(100, '{', '}'),
      nested(120, '[', ']'),
  };
}

// Whole bodies that are not the object of arguments.
std::vector<std::string> bad_bodies() {
  return {"",
          "not json",
          "null",
          "[]",
          "[1,2]",
          "7",
          "\"s\"",
          "\xff\xfe",
          "{",
          nested(300, '[', ']'),
          "{\"a\":\"" + std::string(1 << 21, 'b') + "\"}"};
}

struct Sweep {
  WorkspaceApp& app;
  int calls = 0;
  std::vector<std::string> failures;

  // The call's answer, or none when it did not end in time.
  std::optional<CommandOutcome> call(const std::string& name, const std::string& body) {
    ++calls;
    auto done = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = done->get_future();
    rt::asio::co_spawn(app.runtime().executor(), dispatch(app.state(), name, body),
                       [done](std::exception_ptr e, CommandOutcome out) {
                         if (e) out = CommandOutcome{false, "\"exception escaped the dispatcher\""};
                         done->set_value(std::move(out));
                       });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      failures.push_back(fmt::format("{}: no answer within 60 s to {:.80}", name, body));
      return std::nullopt;
    }
    auto out = answer.get();
    bool valid = nlohmann::json::accept(out.json);
    if (!valid) failures.push_back(fmt::format("{}: answer is not JSON: {:.120}", name, out.json));
    return out;
  }
};

std::optional<std::string> failing_key(const CommandOutcome& out) {
  if (out.ok) return std::nullopt;
  static const std::regex re("^\"invalid args `([^`]+)`");
  std::smatch m;
  if (!std::regex_search(out.json, m, re)) return std::nullopt;
  return m[1].str();
}

std::string with(const std::string& base, const std::string& key, const std::string& value) {
  std::string member = nlohmann::json(key).dump() + ":" + value;
  if (base == "{}") return "{" + member + "}";
  return base.substr(0, base.size() - 1) + "," + member + "}";
}

TEST(CommandSweep, EveryCommandAnswersMalformedArguments) {
  WorkspaceApp app;
  std::string workspace = app.create();
  Sweep sweep{app};

  std::vector<std::string> names;
  for (const auto& spec : command_table()) names.emplace_back(spec.name);
  for (const auto& spec : commands::plugin_command_table()) names.emplace_back(spec.name);

  // Plausible values, tried in order, to get past one argument and reach the next.
  const std::vector<std::string> candidates = {nlohmann::json(workspace).dump(),
                                               R"("x")",
                                               "1",
                                               "true",
                                               "{}",
                                               "[]",
                                               R"({"type":"interval","intervalMinutes":5})",
                                               R"({"workspaceId":")" + workspace + R"("})"};

  for (const auto& name : names) {
    for (const auto& body : bad_bodies()) sweep.call(name, body);
    // Learn the required arguments one at a time from the answers, sending the bad values
    // in place of each.
    std::string base = "{}";
    for (int depth = 0; depth < 6; ++depth) {
      auto out = sweep.call(name, base);
      if (!out) break;
      auto key = failing_key(*out);
      if (!key) break;
      for (const auto& v : bad_values()) sweep.call(name, with(base, *key, v));
      bool passed = false;
      for (const auto& c : candidates) {
        auto next = sweep.call(name, with(base, *key, c));
        if (!next) break;
        if (failing_key(*next) != key) {
          base = with(base, *key, c);
          passed = true;
          break;
        }
      }
      if (!passed) break;
    }
  }

  testing::report_summary("command_sweep", fmt::format("sweep commands {} calls {} failures {}", names.size(),
                                                       sweep.calls, sweep.failures.size()));
  for (const auto& f : sweep.failures) ADD_FAILURE() << f;
  EXPECT_GT(names.size(), 100u);
}

}  // namespace
}  // namespace command_sweep_test
}  // namespace vexa
