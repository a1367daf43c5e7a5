#pragma once
// The ask_user tool: a question to the user in the middle of a run, answered through
// `ask_user_resolve_pending` by the answer command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/tools/call/tool_router.hpp"
#include "assistant/tools/params/params.hpp"

namespace vexa::assistant::tools {

// Removes the session's waiting questions, telling each it was superseded; gives their ids.
std::vector<std::string> supersede_pending_ask_users(std::string_view session_id);

// The options as announced: none stays none; options labelled "other" (trimmed, any case)
// are left out, and when nothing is left there are no options at all.
std::optional<std::vector<AskUserOption>> collect_ask_user_options(
    const std::optional<std::vector<AskUserOption>>& options);

// The tool body. Waits without limit for the answer; the caller races it against the
// run's cancellation, and a dropped call withdraws its question.
boost::asio::awaitable<ToolResult> run_ask_user(const ToolHost& host, const ToolCallContext& context,
                                                nlohmann::json arguments);

}  // namespace vexa::assistant::tools
