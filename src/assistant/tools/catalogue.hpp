#pragma once
// The built-in tools, one row each: the name, the instruction text a model reads, the input
// schema, the rule that offers it, and the handler that reads its parameters and runs it.
// Adding a tool is adding a row. Each definition is built afresh; nothing is cached.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/call/context.hpp"
#include "assistant/tools/params/definition.hpp"

namespace vexa::assistant::tools {

// Which sessions a tool is offered to. The offered tools are listed rule by rule in this
// order, each rule's tools in catalogue order.
enum class Offer {
  DefaultAgent,    // the workspace's default agent running as itself
  AgentWorkspace,  // a session with an agent workspace
  Shell,           // an agent workspace and a shell mode other than off
  Web,             // no agent workspace, or the agent's web access on
};

// `name` is the tool's own name, the call's spelling already cleaned up.
using ToolHandler = boost::asio::awaitable<ToolResult> (*)(const ToolHost& host, const ToolContext& context,
                                                           std::string name, nlohmann::json arguments);

struct BuiltinTool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*input_schema)();
  Offer offer;
  bool waits_on_user;  // the call may wait for the user's answer or approval
  ToolHandler run;

  ToolDefinition definition() const;
};

// All thirteen in catalogue order: the four manager tools, the five fs tools, bash_exec,
// web_search, web_fetch, history_query.
std::span<const BuiltinTool> builtin_tools();
// Exact, case-sensitive lookup; null for a name outside the catalogue.
const BuiltinTool* find_builtin_tool(std::string_view name);

std::vector<ToolDefinition> build_all_builtin_tool_definitions();

}  // namespace vexa::assistant::tools
