#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assistant/tools/params/params.hpp"
#include "support/json_cases.hpp"

namespace vexa::assistant::tools {
namespace params_test {
namespace {

using vexa::testing::Case;
using vexa::testing::from_value_message;
using vexa::testing::value_of;

TEST(ToolParams, OpenRecords) {
  auto list = value_of<FsListParams>("{}");
  EXPECT_EQ(list.path, ".");
  EXPECT_FALSE(list.recursive);
  EXPECT_FALSE(list.limit);
  auto read = value_of<FsReadParams>(R"(["a.txt"])");
  EXPECT_EQ(read.path, "a.txt");
  EXPECT_FALSE(read.offset);

  EXPECT_EQ(from_value_message<FsListParams>(R"({"path":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(from_value_message<FsReadParams>(R"({"path":"a","extra":1})"), "ok");
  EXPECT_EQ(from_value_message<FsReadParams>("[]"), "invalid length 0, expected struct FsReadParams with 3 elements");
  EXPECT_EQ(from_value_message<FsReadParams>(R"({"Path":"a"})"), "missing field `path`");
  // `limit` sorts before `path`, so its error is the one reported.
  EXPECT_EQ(from_value_message<FsReadParams>(R"({"path":1,"limit":"x"})"),
            "invalid type: string \"x\", expected usize");
  EXPECT_EQ(from_value_message<FsRequestGrantParams>(R"({"path":"/x","access":"read_only"})"),
            "missing field `reason`");
  EXPECT_EQ(from_value_message<FsRequestGrantParams>(R"({"path":"/x","access":"write","reason":"r"})"),
            "unknown variant `write`, expected `read_only` or `read_write`");
  EXPECT_EQ(from_value_message<FsRequestGrantParams>(R"({"path":"/x","access":"read_only","reason":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(from_value_message<BashExecParams>(R"({"command":"ls","timeoutMs":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(from_value_message<BashExecParams>(R"({"command":"ls","maxOutputChars":-1})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(from_value_message<BashExecParams>(R"({"command":"ls","maxOutputChars":5.0})"),
            "invalid type: floating point `5.0`, expected usize");
  EXPECT_EQ(from_value_message<HistoryQueryParams>(R"({"sql":"select 1","maxRows":"10"})"),
            "invalid type: string \"10\", expected usize");
  EXPECT_EQ(from_value_message<FsWriteParams>(R"(["p","c"])"), "ok");
  EXPECT_EQ(from_value_message<FsWriteParams>(R"({"path":"p","content":"c","createParents":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(from_value_message<WebFetchParams>(R"(["u",1,2,3])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(from_value_message<WebSearchParams>(R"({})"), "missing field `query`");
  EXPECT_EQ(from_value_message<FsGlobParams>(R"(["*.md",3])"), "ok");
}

TEST(ToolParams, ClosedRecordsRefuseUnknownMembers) {
  const Case ask[] = {
      {R"({"question":"q"})", "ok"},
      {R"({"question":"q","extra":1})",
       "unknown field `extra`, expected one of `question`, `options`, `multiSelect`, `context`"},
      {R"({"question":"q","options":[{"label":"a","value":1}]})",
       "unknown field `value`, expected `label` or `description`"},
      {R"({"zzz":1})", "unknown field `zzz`, expected one of `question`, `options`, `multiSelect`, `context`"},
      {R"({"options":[]})", "missing field `question`"},
      {R"(["q",[["a"]],true,"c"])", "ok"},
      {R"([])", "invalid length 0, expected struct AskUserParams with 4 elements"},
  };
  for (const auto& c : ask) EXPECT_EQ(from_value_message<AskUserParams>(c.json), c.expected) << c.json;
  EXPECT_FALSE(value_of<AskUserParams>(R"({"question":"q","multiSelect":null,"options":null})").multi_select);
  EXPECT_FALSE(value_of<AskUserParams>(R"({"question":"q","options":null})").options);
  EXPECT_TRUE(value_of<AskUserParams>(R"({"question":"q","options":[]})").options->empty());

  EXPECT_EQ(from_value_message<GetWorkspaceTaskResultParams>(R"({"taskId":"t","extra":1})"),
            "unknown field `extra`, expected `taskId`");
  EXPECT_EQ(from_value_message<AssignWorkspaceTaskParams>(R"(["a","t"])"),
            "invalid length 2, expected struct AssignWorkspaceTaskParams with 3 elements");
  EXPECT_EQ(from_value_message<ListWorkspaceAgentsParams>(R"({"includeDisabled":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_FALSE(value_of<ListWorkspaceAgentsParams>("{}").include_disabled);
  EXPECT_EQ(from_value_message<ListWorkspaceAgentsParams>("[true,1]"),
            "invalid length 2, expected fewer elements in array");
}

}  // namespace
}  // namespace params_test
}  // namespace vexa::assistant::tools
