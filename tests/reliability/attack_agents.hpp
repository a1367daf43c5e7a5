#pragma once
// The bridge request that gives a workspace's agent new execution settings and keeps the
// rest of it as listed by "workspace_list_agents".
#include <string>

#include <nlohmann/json.hpp>

namespace vexa::testing {

inline nlohmann::json agent_execution_update(const std::string& workspace_id, const nlohmann::json& agent,
                                             nlohmann::json execution) {
  using nlohmann::json;
  json update = {{"workspaceId", workspace_id},
                 {"agentId", agent["id"]},
                 {"name", agent.value("agentName", std::string("Manager"))},
                 {"description",
                  agent.contains("description") && agent["description"].is_string() ? agent["description"] : json("")},
                 {"selectedSkillIds", agent.value("skillIds", json::array())},
                 {"selectedMcpServerIds", agent.value("selectedMcpServerIds", json::array())},
                 {"providerConnectionIds", agent.value("providerConnectionIds", json::array())},
                 {"execution", std::move(execution)},
                 {"enabled", true}};
  return {{"request", std::move(update)}};
}

// The same with `dir` granted read-write besides what the agent has: where the stand-in CLI
// (tests/support/stand_in_cli.py) keeps its plans and records, which its wall then shows.
inline nlohmann::json agent_with_stand_in(const std::string& workspace_id, const nlohmann::json& agent,
                                          const std::string& dir) {
  nlohmann::json execution = agent["execution"];
  execution["filesystem"]["extraPaths"].push_back({{"path", dir}, {"access", "read_write"}});
  return agent_execution_update(workspace_id, agent, std::move(execution));
}

}  // namespace vexa::testing
