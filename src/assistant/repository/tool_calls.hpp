#pragma once
// Tool calls of a run. A call is named by its run and the model's call id: the stored key
// combines both (rows.hpp, tool_call_key), so two runs may use the same call id.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/run.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

Result<records::AssistantToolCall> insert_assistant_tool_call(db::Connection& c, std::string_view call_id,
                                                              std::string_view run_id, std::string_view session_id,
                                                              std::string_view tool_name, const nlohmann::json& params,
                                                              records::ToolCallStatus status);
// Replaces status, result and error; completed and failed stamp the completion time.
Result<records::AssistantToolCall> update_assistant_tool_call(db::Connection& c, std::string_view run_id,
                                                              std::string_view call_id, records::ToolCallStatus status,
                                                              const std::optional<nlohmann::json>& result,
                                                              const std::optional<std::string>& error);
// Fails the run's pending and running calls with `error`, oldest first; a call that ended
// meanwhile keeps its outcome and is not in the result.
Result<std::vector<records::AssistantToolCall>> fail_open_tool_calls(db::Connection& c, std::string_view run_id,
                                                                     std::string_view error);
// Earliest started first; equal times in insertion order.
Result<std::vector<records::AssistantToolCall>> list_assistant_tool_calls(db::Connection& c,
                                                                          std::string_view session_id,
                                                                          const std::optional<std::string>& run_id);
// The calls of the given sessions whose model call id is one of `call_ids` (a message
// page's tool parts), earliest started first.
Result<std::vector<records::AssistantToolCall>> list_tool_calls_by_ids(db::Connection& c,
                                                                       const std::vector<std::string>& session_ids,
                                                                       const std::vector<std::string>& call_ids);

}  // namespace vexa::assistant::repository
