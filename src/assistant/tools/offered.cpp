#include "assistant/tools/offered.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "assistant/tools/catalogue.hpp"

namespace vexa::assistant::tools {

namespace {

// The manager tools go only to the workspace's default agent running as itself.
bool runs_as_default_agent(const ToolOffer& offer) {
  if (!offer.automation_id) return false;
  for (const auto& agent : offer.workspace_agents)
    if (agent.is_default && agent.agent_definition_id == *offer.automation_id) return true;
  return false;
}

struct Builtin {
  std::string_view name;
  ToolDefinition (*build)();
};
constexpr Builtin kBuiltins[] = {
    {"workspace_listAgents", build_list_workspace_agents_tool},
    {"workspace_assignTask", build_assign_workspace_task_tool},
    {"workspace_getTaskResult", build_get_workspace_task_result_tool},
    {"ask_user", build_ask_user_tool},
    {"fs_list", build_fs_list_tool},
    {"fs_glob", build_fs_glob_tool},
    {"fs_read", build_fs_read_tool},
    {"fs_write", build_fs_write_tool},
    {"fs_request_grant", build_fs_request_grant_tool},
    {"bash_exec", build_bash_exec_tool},
    {"web_search", build_web_search_tool},
    {"web_fetch", build_web_fetch_tool},
    {"history_query", build_history_query_tool},
};

}  // namespace

ToolOffer tool_offer_of(const records::SessionContext& context) {
  return ToolOffer{context.automation_id, context.workspace_agents, context.agent_workspace_id.has_value(),
                   context.execution};
}

std::vector<std::string_view> offered_builtin_tool_names(const ToolOffer& offer) {
  std::vector<std::string_view> names;
  if (runs_as_default_agent(offer))
    names.insert(names.end(), {"workspace_listAgents", "workspace_assignTask", "workspace_getTaskResult", "ask_user"});
  if (offer.agent_workspace) {
    names.insert(names.end(), {"fs_list", "fs_glob", "fs_read", "fs_write", "fs_request_grant", "history_query"});
    if (offer.execution.shell.mode != config::ShellMode::Off) names.push_back("bash_exec");
    if (offer.execution.web.enabled) names.insert(names.end(), {"web_search", "web_fetch"});
  } else {
    // Without an agent workspace there is nothing for the file, history or shell tools
    // to reach; the web tools are offered whatever the web flag says.
    names.insert(names.end(), {"web_search", "web_fetch"});
  }
  return names;
}

bool is_builtin_tool_name(std::string_view name) {
  return std::any_of(std::begin(kBuiltins), std::end(kBuiltins), [&](const Builtin& b) { return b.name == name; });
}

std::vector<ToolDefinition> build_tool_definitions(const records::SessionContext& context,
                                                   std::span<const ToolDefinition> mcp_tools) {
  std::vector<ToolDefinition> tools;
  for (auto name : offered_builtin_tool_names(tool_offer_of(context)))
    for (const auto& b : kBuiltins)
      if (b.name == name) tools.push_back(b.build());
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
