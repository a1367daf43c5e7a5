#pragma once
// The file, shell and web tools by their exact names: the arguments read into the tool's
// parameter record, then its body.
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/tools/call/context.hpp"

namespace vexa::assistant::tools {

boost::asio::awaitable<ToolResult> run_local_tool(const ToolHost& host, const ToolContext& context, std::string name,
                                                  nlohmann::json arguments);

}  // namespace vexa::assistant::tools
