#pragma once
// Which tools a session is offered: the built-in tools its context allows, then the tools
// of its MCP servers. Built afresh for every run and every tool listing.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/session.hpp"
#include "assistant/tools/catalogue.hpp"
#include "assistant/tools/params/definition.hpp"

namespace vexa::assistant::tools {

// What decides which built-in tools a session is offered: the members of its context that
// the tool-call context carries too.
struct ToolOffer {
  const std::optional<std::string>& automation_id;
  const std::vector<records::WorkspaceAgentSummary>& workspace_agents;
  bool agent_workspace = false;  // an agent workspace id is present
  const config::ExecutionCapabilityConfig& execution;
};
ToolOffer tool_offer_of(const records::SessionContext& context);

// Whether the tools of `rule` are offered.
bool offers(const ToolOffer& offer, Offer rule);
// The built-in tools offered, in the order they are listed.
std::vector<const BuiltinTool*> offered_builtin_tools(const ToolOffer& offer);

// `mcp_tools` are already named "mcp__<server>__<tool>"; they follow the built-in tools
// unchanged and in the given order.
std::vector<ToolDefinition> build_tool_definitions(const records::SessionContext& context,
                                                   std::span<const ToolDefinition> mcp_tools);

// One tool as the local MCP server lists it.
struct McpToolListing {
  std::string name;
  std::string title;  // the name again
  std::string description;
  nlohmann::json input_schema;  // always an object
  bool open_world_hint = true;  // the only annotation
};

McpToolListing tool_definition_to_mcp_tool(ToolDefinition definition);
std::vector<McpToolListing> tool_defs_to_mcp_tools(std::vector<ToolDefinition> definitions);

}  // namespace vexa::assistant::tools
