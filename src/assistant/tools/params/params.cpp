/*
 * Holds the input schemas of four tools as literal JSON and parses one afresh on each call, so a
 * caller may change its copy freely. The literals restate the tables in `params.hpp`: names,
 * required members, defaults and descriptions must be changed in both places.
 */
#include "assistant/tools/params/params.hpp"

#include <nlohmann/json.hpp>

namespace vexa::assistant::tools {

// In a raw string `\n` stays two characters, and the JSON parser turns it into the line break that
// the table's description has. Optional members allow null as well as their own type, with null as
// the default.
const std::string_view kAskUserParamsSchema =
    R"json({"additionalProperties":false,"properties":{"context":{"default":null,"description":"Optional extra context to display alongside the question (e.g.\nwhat the agent has tried, what tradeoffs to weigh).","type":["string","null"]},"multiSelect":{"default":null,"description":"When true (and `options` is present), the user may select MULTIPLE\noptions instead of exactly one. The result then carries every\nselected label joined in `answer` plus `selectedOptionIndexes`.\nIgnored for questions without options. Defaults to false.","type":["boolean","null"]},"options":{"default":null,"description":"Optional list of structured choices. When present the user picks\none (or chooses \"Other\" to free-text). When absent the answer is\na plain textarea.","items":{"additionalProperties":false,"properties":{"description":{"default":null,"type":["string","null"]},"label":{"type":"string"}},"required":["label"],"type":"object"},"type":["array","null"]},"question":{"description":"The question to surface to the user. Rendered as the prompt of\nthe inline answer block in the chat.","type":"string"}},"required":["question"],"type":"object"})json";

// All three members are required, and `additionalProperties` false matches the closed record of
// the table.
const std::string_view kAssignWorkspaceTaskParamsSchema =
    R"json({"additionalProperties":false,"properties":{"instructions":{"type":"string"},"title":{"type":"string"},"workspaceAgentId":{"description":"The target agent's workspace agent id, exactly as shown in the roster.\nA display name is rejected.","type":"string"}},"required":["workspaceAgentId","title","instructions"],"type":"object"})json";

// There is no `required` list, so `{}` is valid. Unlike the optional members of the question
// schema, `includeDisabled` does not accept null.
const std::string_view kListWorkspaceAgentsParamsSchema =
    R"json({"additionalProperties":false,"properties":{"includeDisabled":{"default":false,"type":"boolean"}},"type":"object"})json";

const std::string_view kGetWorkspaceTaskResultParamsSchema =
    R"json({"additionalProperties":false,"properties":{"taskId":{"type":"string"}},"required":["taskId"],"type":"object"})json";

// `parse` throws on malformed text, so a slip in editing a literal shows only when its function is
// called.
nlohmann::json ask_user_params_schema() { return nlohmann::json::parse(kAskUserParamsSchema); }
nlohmann::json assign_workspace_task_params_schema() { return nlohmann::json::parse(kAssignWorkspaceTaskParamsSchema); }
nlohmann::json list_workspace_agents_params_schema() { return nlohmann::json::parse(kListWorkspaceAgentsParamsSchema); }
nlohmann::json get_workspace_task_result_params_schema() {
  return nlohmann::json::parse(kGetWorkspaceTaskResultParamsSchema);
}

}  // namespace vexa::assistant::tools
