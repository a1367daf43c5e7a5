#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assistant/tools/params/params.hpp"
#include "support/json_cases.hpp"

namespace vexa::assistant::tools {
namespace {

using testing::Case;
using testing::from_value_message;
using testing::value_of;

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

TEST(ToolSchemas, FixedDocumentsWriteBackByteForByte) {
  for (std::string_view s : {kAskUserParamsSchema, kAssignWorkspaceTaskParamsSchema, kListWorkspaceAgentsParamsSchema,
                             kGetWorkspaceTaskResultParamsSchema}) {
    auto doc = json::parse(s, json::Mode::Value);
    ASSERT_TRUE(doc) << doc.error();
    json::Writer w;
    w.value(doc->root);
    EXPECT_EQ(w.text(), s);
    EXPECT_EQ(json::to_compact(nlohmann::json::parse(s)), s);
    EXPECT_EQ(s.find("$schema"), std::string_view::npos);
  }
  auto ask = ask_user_params_schema();
  EXPECT_FALSE(ask.contains("title"));
  EXPECT_EQ(ask["properties"]["options"]["description"],
            "Optional list of structured choices. When present the user picks\n"
            "one (or chooses \"Other\" to free-text). When absent the answer is\n"
            "a plain textarea.");
  EXPECT_EQ(ask["properties"]["multiSelect"]["description"],
            "When true (and `options` is present), the user may select MULTIPLE\n"
            "options instead of exactly one. The result then carries every\n"
            "selected label joined in `answer` plus `selectedOptionIndexes`.\n"
            "Ignored for questions without options. Defaults to false.");
  EXPECT_EQ(ask["properties"]["question"]["description"],
            "The question to surface to the user. Rendered as the prompt of\n"
            "the inline answer block in the chat.");
  EXPECT_EQ(ask["properties"]["context"]["description"],
            "Optional extra context to display alongside the question (e.g.\n"
            "what the agent has tried, what tradeoffs to weigh).");
  EXPECT_EQ(assign_workspace_task_params_schema()["properties"]["workspaceAgentId"]["description"],
            "The target agent's workspace agent id, exactly as shown in the roster.\nA display name is rejected.");
  EXPECT_EQ(assign_workspace_task_params_schema()["required"],
            nlohmann::json::array({"workspaceAgentId", "title", "instructions"}));
  EXPECT_FALSE(list_workspace_agents_params_schema().contains("required"));
  EXPECT_EQ(get_workspace_task_result_params_schema()["required"], nlohmann::json::array({"taskId"}));
}

}  // namespace
}  // namespace vexa::assistant::tools
