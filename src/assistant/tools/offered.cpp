/*
 * Decides from a session's context which built-in tools it gets, and shapes tools for listing. The
 * context is narrowed to a `ToolOffer`, each rule is tested against it, and the definitions of the
 * tools that pass are put before the MCP tools. A separate pair of functions turns finished
 * definitions into MCP listings.
 */
#include "assistant/tools/offered.hpp"

#include <utility>

namespace vexa::assistant::tools {

namespace {

// The manager tools go only to the workspace's default agent running as itself.
bool runs_as_default_agent(const ToolOffer& offer) {
  // A session without an automation can never match, whatever its agents are.
  if (!offer.automation_id) return false;
  for (const auto& agent : offer.workspace_agents)
    if (agent.is_default && agent.agent_definition_id == *offer.automation_id) return true;
  return false;
}

}  // namespace

// The result refers to members of `context` rather than copying them, so it must not outlive it.
ToolOffer tool_offer_of(const records::SessionContext& context) {
  return ToolOffer{context.automation_id, context.workspace_agents, context.agent_workspace_id.has_value(),
                   context.execution};
}

bool offers(const ToolOffer& offer, Offer rule) {
  switch (rule) {
    // `AgentWorkspace` and `Shell` both need an agent workspace; `Shell` also needs a mode other
    // than `Off`.
    case Offer::DefaultAgent: return runs_as_default_agent(offer);
    case Offer::AgentWorkspace: return offer.agent_workspace;
    case Offer::Shell: return offer.agent_workspace && offer.execution.shell.mode != config::ShellMode::Off;
    // Without an agent workspace there is nothing for the file, history or shell tools
    // to reach; the web tools are offered whatever the web flag says.
    case Offer::Web: return !offer.agent_workspace || offer.execution.web.enabled;
  }
  return false;
}

// Order follows the rule list first and the catalogue second: a `Web` tool listed first in the
// catalogue still comes after every offered `Shell` tool.
std::vector<const BuiltinTool*> offered_builtin_tools(const ToolOffer& offer) {
  std::vector<const BuiltinTool*> offered;
  for (auto rule : {Offer::DefaultAgent, Offer::AgentWorkspace, Offer::Shell, Offer::Web}) {
    if (!offers(offer, rule)) continue;
    for (const auto& tool : builtin_tools())
      if (tool.offer == rule) offered.push_back(&tool);
  }
  return offered;
}

std::vector<ToolDefinition> build_tool_definitions(const records::SessionContext& context,
                                                   std::span<const ToolDefinition> mcp_tools) {
  std::vector<ToolDefinition> tools;
  for (const auto* tool : offered_builtin_tools(tool_offer_of(context))) tools.push_back(tool->definition());
  tools.insert(tools.end(), mcp_tools.begin(), mcp_tools.end());
  return tools;
}

McpToolListing tool_definition_to_mcp_tool(ToolDefinition definition) {
  McpToolListing listing;
  // The title is copied before the name is moved out; the other order would leave it without the
  // name.
  listing.title = definition.name;
  listing.name = std::move(definition.name);
  listing.description = std::move(definition.description);
  // A schema that is no object, such as null, becomes `{}`.
  listing.input_schema =
      definition.input_schema.is_object() ? std::move(definition.input_schema) : nlohmann::json::object();
  return listing;
}

std::vector<McpToolListing> tool_defs_to_mcp_tools(std::vector<ToolDefinition> definitions) {
  std::vector<McpToolListing> listings;
  listings.reserve(definitions.size());
  for (auto& definition : definitions) listings.push_back(tool_definition_to_mcp_tool(std::move(definition)));
  return listings;
}

}  // namespace vexa::assistant::tools
