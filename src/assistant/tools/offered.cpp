#include "assistant/tools/offered.hpp"

#include <utility>

#include "assistant/tools/catalogue.hpp"

namespace vexa::assistant::tools {

namespace {

// The manager tools go only to the workspace's default agent running as itself.
bool runs_as_default_agent(const records::SessionContext& context) {
  if (!context.automation_id) return false;
  for (const auto& agent : context.workspace_agents)
    if (agent.is_default && agent.agent_definition_id == *context.automation_id) return true;
  return false;
}

}  // namespace

std::vector<ToolDefinition> build_tool_definitions(const records::SessionContext& context,
                                                   std::span<const ToolDefinition> mcp_tools) {
  std::vector<ToolDefinition> tools;
  if (runs_as_default_agent(context)) {
    tools.push_back(build_list_workspace_agents_tool());
    tools.push_back(build_assign_workspace_task_tool());
    tools.push_back(build_get_workspace_task_result_tool());
    tools.push_back(build_ask_user_tool());
  }
  if (context.agent_workspace_id) {
    tools.push_back(build_fs_list_tool());
    tools.push_back(build_fs_glob_tool());
    tools.push_back(build_fs_read_tool());
    tools.push_back(build_fs_write_tool());
    tools.push_back(build_fs_request_grant_tool());
    tools.push_back(build_history_query_tool());
    if (context.execution.shell.mode != config::ShellMode::Off) tools.push_back(build_bash_exec_tool());
    if (context.execution.web.enabled) {
      tools.push_back(build_web_search_tool());
      tools.push_back(build_web_fetch_tool());
    }
  } else {
    // Without an agent workspace there is nothing for the file, history or shell tools
    // to reach; the web tools are offered whatever the web flag says.
    tools.push_back(build_web_search_tool());
    tools.push_back(build_web_fetch_tool());
  }
  tools.insert(tools.end(), mcp_tools.begin(), mcp_tools.end());
  return tools;
}

McpToolListing tool_definition_to_mcp_tool(ToolDefinition definition) {
  McpToolListing listing;
  listing.title = definition.name;
  listing.name = std::move(definition.name);
  listing.description = std::move(definition.description);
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
