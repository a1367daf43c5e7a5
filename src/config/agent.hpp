#pragma once
// A workspace's agents as its `config.json` keeps them.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "config/capabilities.hpp"
#include "json/codec.hpp"

namespace vexa::config {

// A skill chosen for an agent, named by where its source is rather than by source id.
//
// References are kept as stored even when no configured source resolves them today
// (a source removed, a repository not yet added): the reader never drops one, and the
// skill-id rebuilding on save (`resolve_skill_refs`) must carry such references over
// instead of losing them with the ids the interface could not show.
struct BundledSkillRef {
  std::string slug;
};
struct PersonalSkillRef {
  std::string slug;
};
struct RemoteSkillRef {
  std::string url;
  std::string slug;
};
using SkillRef = std::variant<BundledSkillRef, PersonalSkillRef, RemoteSkillRef>;

// A configured MCP server selected for an agent; `disabled` keeps it listed but off.
struct McpRef {
  std::string id;
  bool disabled = false;
};

struct WorkspaceAgent {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::vector<SkillRef> selected_skills;
  std::vector<McpRef> selected_mcp_servers;
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::BundledSkillRef> =
    record<config::BundledSkillRef>("BundledSkillRef", req("slug", &config::BundledSkillRef::slug));
template <>
inline constexpr auto describe<config::PersonalSkillRef> =
    record<config::PersonalSkillRef>("PersonalSkillRef", req("slug", &config::PersonalSkillRef::slug));
template <>
inline constexpr auto describe<config::RemoteSkillRef> = record<config::RemoteSkillRef>(
    "RemoteSkillRef", req("url", &config::RemoteSkillRef::url), req("slug", &config::RemoteSkillRef::slug));
template <>
inline constexpr auto describe<config::SkillRef> = tagged<config::SkillRef>(
    "SkillRef", "source", alt<config::BundledSkillRef>("bundled", "Bundled"),
    alt<config::PersonalSkillRef>("personal", "Personal"), alt<config::RemoteSkillRef>("remote", "Remote"));

template <>
inline constexpr auto describe<config::McpRef> = record<config::McpRef>(
    "McpRef", def("id", &config::McpRef::id), def("disabled", &config::McpRef::disabled).skip_false());

template <>
inline constexpr auto describe<config::WorkspaceAgent> = record<config::WorkspaceAgent>(
    "WorkspaceAgent", req("id", &config::WorkspaceAgent::id), req("name", &config::WorkspaceAgent::name),
    req("description", &config::WorkspaceAgent::description), req("enabled", &config::WorkspaceAgent::enabled),
    def("selectedSkills", &config::WorkspaceAgent::selected_skills),
    def("selectedMcpServers", &config::WorkspaceAgent::selected_mcp_servers),
    def("providerConnectionIds", &config::WorkspaceAgent::provider_connection_ids),
    def("execution", &config::WorkspaceAgent::execution), req("createdAt", &config::WorkspaceAgent::created_at),
    req("updatedAt", &config::WorkspaceAgent::updated_at));

}  // namespace vexa::json
