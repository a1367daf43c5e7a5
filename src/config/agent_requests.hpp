/*
 * Defines the arguments for creating, updating and switching a workspace agent, each struct paired
 * with a JSON description that maps its snake_case members to camelCase keys. Creation lets the
 * caller leave out everything but the workspace and the name, while the other two requests have no
 * optional keys. The structs only carry values, and a key renamed here changes what callers must
 * send.
 */
#pragma once
// The `request` arguments of the workspace agent commands. Skills arrive as skill ids
// ("<source id>:<slug>"), MCP servers and connections as ids; nothing here checks that
// they exist.
#include <optional>
#include <string>
#include <vector>

#include "config/capabilities.hpp"
#include "json/codec.hpp"

namespace vexa::config {

struct WorkspaceAgentCreateRequest {
  std::string workspace_id;
  std::string name;
  std::string description;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  // An agent is enabled when the caller says nothing. The default stands here for objects built in
  // code and again in the description's setter for a missing key, so both must change together.
  bool enabled = true;
  std::optional<std::string> id;  // the id the caller asks for
};

// Carries whole values and not a patch: no member is optional, so the request cannot mark one as
// left unchanged, and an empty list is an ordinary value.
struct WorkspaceAgentUpdateRequest {
  std::string workspace_id;
  std::string agent_id;
  std::string name;
  std::string description;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  bool enabled = false;
};

// Holds just the agent's address and its new state, so a switch need not repeat the texts, lists
// and capabilities that an update must send.
struct WorkspaceAgentEnabledRequest {
  std::string workspace_id;
  std::string agent_id;
  bool enabled = false;
};

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::WorkspaceAgentCreateRequest> = record<config::WorkspaceAgentCreateRequest>(
    "WorkspaceAgentCreateRequest", req("workspaceId", &config::WorkspaceAgentCreateRequest::workspace_id),
    req("name", &config::WorkspaceAgentCreateRequest::name),
    def("description", &config::WorkspaceAgentCreateRequest::description),
    def("selectedSkillIds", &config::WorkspaceAgentCreateRequest::selected_skill_ids),
    def("selectedMcpServerIds", &config::WorkspaceAgentCreateRequest::selected_mcp_server_ids),
    def("providerConnectionIds", &config::WorkspaceAgentCreateRequest::provider_connection_ids),
    def("execution", &config::WorkspaceAgentCreateRequest::execution),
    def(
        "enabled", &config::WorkspaceAgentCreateRequest::enabled, +[](bool& v) { v = true; }),
    opt("id", &config::WorkspaceAgentCreateRequest::id));

// With `req` throughout, a missing list is not quietly read as empty, as the same key would be on
// creation.
template <>
inline constexpr auto describe<config::WorkspaceAgentUpdateRequest> = record<config::WorkspaceAgentUpdateRequest>(
    "WorkspaceAgentUpdateRequest", req("workspaceId", &config::WorkspaceAgentUpdateRequest::workspace_id),
    req("agentId", &config::WorkspaceAgentUpdateRequest::agent_id),
    req("name", &config::WorkspaceAgentUpdateRequest::name),
    req("description", &config::WorkspaceAgentUpdateRequest::description),
    req("selectedSkillIds", &config::WorkspaceAgentUpdateRequest::selected_skill_ids),
    req("selectedMcpServerIds", &config::WorkspaceAgentUpdateRequest::selected_mcp_server_ids),
    req("providerConnectionIds", &config::WorkspaceAgentUpdateRequest::provider_connection_ids),
    req("execution", &config::WorkspaceAgentUpdateRequest::execution),
    req("enabled", &config::WorkspaceAgentUpdateRequest::enabled));

template <>
inline constexpr auto describe<config::WorkspaceAgentEnabledRequest> = record<config::WorkspaceAgentEnabledRequest>(
    "WorkspaceAgentEnabledRequest", req("workspaceId", &config::WorkspaceAgentEnabledRequest::workspace_id),
    req("agentId", &config::WorkspaceAgentEnabledRequest::agent_id),
    req("enabled", &config::WorkspaceAgentEnabledRequest::enabled));

}  // namespace vexa::json
