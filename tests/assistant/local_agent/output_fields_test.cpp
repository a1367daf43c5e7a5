#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assistant/local_agent/output_fields.hpp"

namespace vexa::assistant::local_agent {
namespace output_fields_test {
namespace {

TEST(CliOutputFields, ToolUseIdsAndPaths) {
  EXPECT_EQ(tool_use_id_or_new_uuid("toolu_1"), "toolu_1");
  auto a = tool_use_id_or_new_uuid(std::nullopt);
  auto b = tool_use_id_or_new_uuid(std::nullopt);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);

  EXPECT_FALSE(clone_optional_string(std::nullopt));
  EXPECT_EQ(clone_optional_string(std::filesystem::path("/tmp/a\xff")), "/tmp/a\xEF\xBF\xBD");
}

TEST(CliOutputFields, ClaudeFailureTexts) {
  struct FailCase {
    const char* event;
    const char* text;
  };
  const FailCase cases[] = {
      {R"({"errors":["first"],"result":"second","error":"third"})", "first"},
      {R"({"errors":[],"error":"third"})", "third"},
      {R"({"errors":[1],"result":"second"})", "second"},
      {R"({"result":5,"error":"third"})", "third"},
      {R"({"is_error":true})", "Claude Code run failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_run_failure_text(nlohmann::json::parse(c.event)), c.text) << c.event;
  auto obj = nlohmann::json::parse(R"({"result":"r","error":"e"})");
  EXPECT_EQ(get_json_result_field(std::nullopt, obj), "r");
  EXPECT_EQ(get_json_error_field(std::string("earlier"), obj), "earlier");
  EXPECT_FALSE(get_json_error_field(std::nullopt, nlohmann::json::parse(R"({"error":{"x":1}})")));

  EXPECT_EQ(parse_json_or_empty_object("not json"), nlohmann::json::object());
  EXPECT_EQ(parse_json_or_empty_object(""), nlohmann::json::object());
  EXPECT_EQ(parse_json_or_empty_object(R"({"b":1,"a":[true]})"), nlohmann::json::parse(R"({"a":[true],"b":1})"));
  EXPECT_EQ(parse_json_or_empty_object("null"), nlohmann::json());
}

}  // namespace
}  // namespace output_fields_test
}  // namespace vexa::assistant::local_agent
