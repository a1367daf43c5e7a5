/*
 * Turns the agents stored in a workspace configuration into the shapes that other code reads.
 * build_workspace_agent_profile is the common first step: the sorted agent list, the session
 * summaries and the automation profile derive from its result, so a change there reaches them too.
 * The way to the agent list runs from the stored agents through sorted profiles to list items, and
 * from a finished list on to summaries. Nothing is kept between calls; results are built afresh
 * from the configuration handed in.
 */
#include "workspace/agent_profiles.hpp"

#include <algorithm>

#include "workspace/paths.hpp"
#include "workspace/session_context.hpp"
#include "config/bundled_skill_source.hpp"
#include "config/paths.hpp"
#include "config/skills.hpp"
#include "util/stable_sort.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::workspace {
namespace ar = assistant::records;

// The definition id equals the agent's own id, and the manager role follows from the workspace's
// default id, so changing the default changes the role without touching the stored agent.
WorkspaceAgentProfile build_workspace_agent_profile(const config::AppConfig& app, const config::WorkspaceConfig& cfg,
                                                    const config::WorkspaceAgent& agent) {
  WorkspaceAgentProfile p;
  p.id = agent.id;
  p.workspace_id = cfg.id;
  p.agent_definition_id = agent.id;
  p.role = agent.id == cfg.default_agent_id ? "manager" : "member";
  p.name = agent.name;
  p.description = agent.description;
  // A reference that resolves to no skill is dropped without an error, so skill_ids can be shorter
  // than the selection; the order of the rest is kept.
  for (const auto& ref : agent.selected_skills)
    if (auto id = config::resolve_skill_ref_id(app, ref)) p.skill_ids.push_back(std::move(*id));
  for (const auto& ref : agent.selected_mcp_servers)
    if (!ref.disabled) p.mcp_server_ids.push_back(ref.id);
  p.provider_connection_ids = agent.provider_connection_ids;
  p.execution = agent.execution;
  p.created_at = agent.created_at;
  p.updated_at = agent.updated_at;
  p.enabled = agent.enabled;
  return p;
}

std::vector<WorkspaceAgentProfile> workspace_agent_profiles(const config::AppConfig& app,
                                                            const config::WorkspaceConfig& cfg) {
  std::vector<WorkspaceAgentProfile> out;
  out.reserve(cfg.agents.size());
  for (const auto& a : cfg.agents) out.push_back(build_workspace_agent_profile(app, cfg, a));
  // With the default created at 30 and others at 20 and 10, the order is 30, 10, 20. When the
  // default id matches no agent, all count as members and creation time alone decides.
  vexa::stable_sort(out.begin(), out.end(), [&](const WorkspaceAgentProfile& a, const WorkspaceAgentProfile& b) {
    bool a_member = a.id != cfg.default_agent_id, b_member = b.id != cfg.default_agent_id;
    // When exactly one of the two is the default, it goes first; two equal flags fall through to
    // the times, which keeps the comparison a valid strict ordering.
    if (a_member != b_member) return !a_member;
    return a.created_at < b.created_at;
  });
  return out;
}

namespace {
bool blank(std::string_view s) { return trim_white_space(s).empty(); }
}  // namespace

WorkspaceAgentAssignment build_agent_list_item(WorkspaceAgentProfile p,
                                               const std::optional<std::string>& default_agent_id) {
  WorkspaceAgentAssignment a;
  // The fallback keeps a nameless agent visible under its id. agent_name is not filled in that
  // case, so a reader can tell a real name from the fallback.
  a.display_name = blank(p.name) ? p.agent_definition_id : p.name;
  if (!blank(p.name)) a.agent_name = p.name;
  if (!blank(p.description)) a.agent_description = std::move(p.description);
  // Must be compared before p.id is moved out below. Without a default id the flag is false.
  a.is_default = default_agent_id && *default_agent_id == p.id;
  a.id = std::move(p.id);
  a.workspace_id = std::move(p.workspace_id);
  a.agent_definition_id = std::move(p.agent_definition_id);
  a.role = std::move(p.role);
  a.enabled = p.enabled;
  a.provider_connection_ids = std::move(p.provider_connection_ids);
  a.skill_ids = std::move(p.skill_ids);
  a.selected_mcp_server_ids = std::move(p.mcp_server_ids);
  a.execution = std::move(p.execution);
  a.created_at = p.created_at;
  a.updated_at = p.updated_at;
  return a;
}

WorkspaceAgentList workspace_agent_list(const config::AppConfig& app, const config::WorkspaceConfig& cfg) {
  WorkspaceAgentList out;
  out.default_agent_id = cfg.default_agent_id;
  // default_agent_id is set before this loop because each item is compared with it. The profiles
  // are temporaries, so their strings are moved instead of copied.
  for (auto& p : workspace_agent_profiles(app, cfg))
    out.agents.push_back(build_agent_list_item(std::move(p), out.default_agent_id));
  return out;
}

Result<WorkspaceAgentList> load_workspace_agent_list(const SharedWorkspaceRegistry& registry,
                                                     const config::AppConfig& app, std::string_view workspace_id) {
  auto loaded = load_workspace_config_by_id(registry, workspace_id);
  if (!loaded) return fail(loaded.error());
  return workspace_agent_list(app, loaded->config);
}

std::vector<ar::WorkspaceAgentSummary> session_agent_summaries(const WorkspaceAgentList& list) {
  std::vector<ar::WorkspaceAgentSummary> out;
  out.reserve(list.agents.size());
  for (const auto& a : list.agents) {
    ar::WorkspaceAgentSummary s;
    s.id = a.id;
    s.agent_definition_id = a.id;
    s.display_name = a.display_name;
    s.role = a.role;
    s.is_default = a.is_default;
    s.description = preview_first_line(a.agent_description);
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, std::string, std::less<>> collect_snapshot_entries(
    const std::vector<WorkspaceAgentProfile>& profiles) {
  std::map<std::string, std::string, std::less<>> out;
  // Should two profiles share an id, the later one's name wins.
  for (const auto& p : profiles) out.insert_or_assign(p.id, p.name);
  return out;
}

AgentAutomationProfile build_agent_automation_profile(const WorkspaceAgentProfile& p,
                                                      const config::WorkspaceSchedule& schedule) {
  AgentAutomationProfile a;
  a.id = p.id;
  a.workspace_id = p.workspace_id;
  a.name = p.name;
  a.description = p.description;
  a.mcp_server_ids = p.mcp_server_ids;
  a.provider_connection_ids = p.provider_connection_ids;
  a.skill_ids = p.skill_ids;
  a.execution = p.execution;
  a.enabled = p.enabled;
  a.created_at = rfc3339_from_ms(p.created_at).value_or("");
  a.updated_at = rfc3339_from_ms(p.updated_at).value_or("");
  a.schedule_kind = schedule.kind;
  a.schedule_enabled = schedule.enabled;
  return a;
}

std::optional<AgentAutomationProfile> default_agent_automation_profile(const config::AppConfig& app,
                                                                       const config::WorkspaceConfig& cfg) {
  for (const auto& agent : cfg.agents)
    if (agent.id == cfg.default_agent_id)
      return build_agent_automation_profile(build_workspace_agent_profile(app, cfg, agent), cfg.schedule);
  return std::nullopt;
}

}  // namespace vexa::workspace
