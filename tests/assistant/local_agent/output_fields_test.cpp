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

TEST(CliOutputFields, JsonOrEmptyObject) {
  EXPECT_EQ(parse_json_or_empty_object("not json"), nlohmann::json::object());
  EXPECT_EQ(parse_json_or_empty_object(""), nlohmann::json::object());
  EXPECT_EQ(parse_json_or_empty_object(R"({"b":1,"a":[true]})"), nlohmann::json::parse(R"({"a":[true],"b":1})"));
  EXPECT_EQ(parse_json_or_empty_object("null"), nlohmann::json());
}

}  // namespace
}  // namespace output_fields_test
}  // namespace vexa::assistant::local_agent
