#pragma once
// Which tools a session is offered: the built-in tools its context allows, then the tools
// of its MCP servers. Built afresh for every run and every tool listing.
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/session.hpp"
#include "assistant/tools/definition.hpp"

namespace vexa::assistant::tools {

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
