/*
 * Answers the page's requests about a workspace's agents and about acknowledging a delegated task.
 * A small command function binds the named arguments to a body coroutine, which does the work and
 * returns JSON or a status. Create, update and toggle pack their edit into a Change for
 * edit_and_view, which saves it and reads the agent back; delete runs its Change itself. Views and
 * updates depend on each other through the skill list: the view hides references that do not
 * resolve, and the update puts them back.
 */
#include "commands/workspace_agents.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/repository/workspace_tasks.hpp"
#include "workspace/agent_profiles.hpp"
#include "workspace/paths.hpp"
#include "config/agent_requests.hpp"
#include "config/skills.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa::commands {
namespace {

using config::WorkspaceAgent;
using config::WorkspaceConfig;
using Change = std::function<Status(WorkspaceConfig&)>;

// The pointer leads into cfg.agents, so do not keep it past a push_back or erase. With no match it
// is null, and with a repeated id the first agent wins.
WorkspaceAgent* find_agent(WorkspaceConfig& cfg, std::string_view id) {
  auto it = std::find_if(cfg.agents.begin(), cfg.agents.end(), [&](const WorkspaceAgent& a) { return a.id == id; });
  return it == cfg.agents.end() ? nullptr : &*it;
}

// Stored references the configured sources cannot name today are not shown to the page,
// so an edit that rebuilds the list from the page's ids keeps them.
std::vector<config::SkillRef> rebuild_skill_refs(const config::AppConfig& app, const std::vector<std::string>& ids,
                                                 const std::vector<config::SkillRef>& previous) {
  // Say the stored list is A, B and X, and X does not resolve, so the page shows A and B. If it
  // sends back just B, refs starts as B; A still resolves, so its absence is a choice, while X is
  // added again, giving B, X. Kept references land after the page's own order.
  auto refs = config::resolve_skill_refs(app, ids);
  // References are compared by their compact JSON text. The lambda sees refs as it grows, so a
  // hidden reference stored twice is kept once.
  auto listed = [&](const config::SkillRef& ref) {
    std::string text = json::to_compact(ref);
    return std::any_of(refs.begin(), refs.end(),
                       [&](const config::SkillRef& r) { return json::to_compact(r) == text; });
  };
  for (const auto& ref : previous)
    if (!config::resolve_skill_ref_id(app, ref) && !listed(ref)) refs.push_back(ref);
  return refs;
}

// Order and duplicates of the ids carry over. Unlike skills, the ids are not checked against the
// application configuration here.
std::vector<config::McpRef> build_mcp_refs(const std::vector<std::string>& ids) {
  std::vector<config::McpRef> out;
  for (const auto& id : ids) out.push_back({id, false});
  return out;
}

// Runs the change under the workspace configuration lock, then answers the view of
// `agent_id` from the saved file.
rt::Task<Result<RawJson>> edit_and_view(AppState& s, std::string workspace_id, std::string agent_id, Change change,
                                        std::string missing_text) {
  config::AppConfig app = s.config->snapshot();
  // The job borrows this coroutine's locals by reference. They outlive it because the frame waits
  // in the co_await below until the job is done.
  auto job = [&] { return workspace::update_workspace_config_by_id(*s.workspace_registry, workspace_id, change); };
  auto saved = co_await rt::blocking(job);
  if (!saved) co_return fail(saved.error());
  for (const auto& a : saved->agents)
    if (a.id == agent_id)
      co_return RawJson{workspace::serialize_workspace_agent_view_value(build_workspace_agent_view(*saved, a, app))};
  // The save has already succeeded here, so this error does not mean the file was left alone.
  co_return fail(ErrorKind::Other, std::move(missing_text));
}

rt::Task<Result<RawJson>> default_execution_body(AppState&) {
  co_return RawJson{json::to_compact(config::default_execution_capabilities())};
}

rt::Task<Result<RawJson>> workspace_create_agent_body(AppState& s, config::WorkspaceAgentCreateRequest req) {
  config::AppConfig app = s.config->snapshot();
  std::int64_t now = now_ms();
  WorkspaceAgent agent;
  // A caller may bring its own id; otherwise a fresh UUID is made. It must be settled before the
  // save, since the read-back looks for it.
  agent.id = req.id ? *req.id : new_uuid();
  agent.name = std::move(req.name);
  agent.description = std::move(req.description);
  agent.selected_skills = config::resolve_skill_refs(app, req.selected_skill_ids);
  agent.selected_mcp_servers = build_mcp_refs(req.selected_mcp_server_ids);
  agent.provider_connection_ids = std::move(req.provider_connection_ids);
  agent.execution = std::move(req.execution);
  agent.enabled = req.enabled;
  agent.created_at = agent.updated_at = now;
  std::string id = agent.id;
  // The duplicate check belongs inside the change, where it sees the configuration being edited
  // and not an earlier reading. It returns before anything is set, so a refused create leaves cfg
  // as it was.
  Change change = [agent, now](WorkspaceConfig& cfg) -> Status {
    if (find_agent(cfg, agent.id)) return fail(ErrorKind::Other, "Workspace agent already exists: " + agent.id);
    cfg.updated_at = now;
    cfg.agents.push_back(agent);
    return {};
  };
  co_return co_await edit_and_view(s, std::move(req.workspace_id), std::move(id), std::move(change),
                                   "Workspace agent disappeared between write and read-back");
}

rt::Task<Result<RawJson>> workspace_update_agent_body(AppState& s, config::WorkspaceAgentUpdateRequest req) {
  config::AppConfig app = s.config->snapshot();
  std::int64_t now = now_ms();
  std::string id = req.agent_id;
  // Copies the whole request, and must do so before workspace_id is moved out of req further down.
  // The settings snapshot is copied too, because skill ids become references inside the change.
  Change change = [req, app, now](WorkspaceConfig& cfg) -> Status {
    config::AgentUpdate u;
    u.agent_id = req.agent_id;
    u.name = req.name;
    u.description = req.description;
    u.provider_connection_ids = req.provider_connection_ids;
    u.execution = req.execution;
    u.enabled = req.enabled;
    // The stored skills have to come from the configuration under edit, so that references the
    // page could not show are kept as they are now.
    if (const WorkspaceAgent* a = find_agent(cfg, req.agent_id))
      u.selected_skills = rebuild_skill_refs(app, req.selected_skill_ids, a->selected_skills);
    u.selected_mcp_server_ids = req.selected_mcp_server_ids;
    return config::change_update_agent(cfg, u, now);
  };
  co_return co_await edit_and_view(s, std::move(req.workspace_id), id, std::move(change),
                                   "Workspace agent not found after update: " + id);
}

// Sets the flag and the two update times and leaves the agent's other fields alone. An unknown id
// fails with NotFound before any field is set.
rt::Task<Result<RawJson>> workspace_set_agent_enabled_body(AppState& s, config::WorkspaceAgentEnabledRequest req) {
  std::int64_t now = now_ms();
  std::string id = req.agent_id;
  Change change = [id, enabled = req.enabled, now](WorkspaceConfig& cfg) -> Status {
    WorkspaceAgent* a = find_agent(cfg, id);
    if (!a) return fail(ErrorKind::NotFound, "Workspace agent not found: " + id);
    a->enabled = enabled;
    a->updated_at = now;
    cfg.updated_at = now;
    return {};
  };
  co_return co_await edit_and_view(s, std::move(req.workspace_id), id, std::move(change),
                                   "Workspace agent not found after toggle: " + id);
}

// Goes around edit_and_view because a deleted agent has no view to read back; the saved
// configuration is used just to learn of a failure.
rt::Task<Status> workspace_delete_agent_body(AppState& s, std::string workspace_id, std::string agent_id) {
  std::int64_t now = now_ms();
  Change change = [agent_id, now](WorkspaceConfig& cfg) { return config::change_delete_agent(cfg, agent_id, now); };
  auto job = [&] { return workspace::update_workspace_config_by_id(*s.workspace_registry, workspace_id, change); };
  auto saved = co_await rt::blocking(job);
  if (!saved) co_return fail(saved.error());
  co_return Status{};
}

rt::Task<Result<RawJson>> workspace_get_agent_body(AppState& s, std::string workspace_id, std::string agent_id) {
  auto loaded = workspace::load_workspace_config_by_id(*s.workspace_registry, workspace_id);
  if (!loaded) co_return fail(loaded.error());
  config::AppConfig app = s.config->snapshot();
  for (const auto& a : loaded->config.agents)
    if (a.id == agent_id)
      co_return RawJson{
          workspace::serialize_workspace_agent_view_value(build_workspace_agent_view(loaded->config, a, app))};
  // A missing agent is an answer, not an error: the page gets JSON null. Failure is kept for a
  // configuration that cannot be loaded.
  co_return RawJson{"null"};
}

rt::Task<Result<RawJson>> workspace_list_agents_body(AppState& s, std::string workspace_id) {
  auto id = workspace::resolve_workspace_id(*s.workspace_registry, workspace_id);
  if (!id) co_return fail(id.error());
  auto list = workspace::load_workspace_agent_list(*s.workspace_registry, s.config->snapshot(), *id);
  if (!list) co_return fail(list.error());
  co_return RawJson{json::to_compact(list->agents)};
}

rt::Task<Status> acknowledge_body(AppState& s, workspace::WorkspaceTaskActionRequest req) {
  auto id = workspace::resolve_workspace_id(*s.workspace_registry, req.workspace_id);
  if (!id) co_return fail(id.error());
  auto db = co_await get_workspace_db(s.workspace_registry, *id);
  if (!db) co_return fail(db.error());
  std::int64_t now = now_ms();
  auto changed = co_await db->run([&](db::Connection& c) -> Result<std::int64_t> {
    return assistant::repository::acknowledge_workspace_task(c, req.task_id, now);
  });
  if (!changed) co_return fail("Failed to acknowledge workspace task: " + changed.error());
  // The repository's count decides the outcome: 0 becomes NotFound, so an unknown task id is not
  // reported as a success.
  if (*changed == 0) co_return fail(ErrorKind::NotFound, "Workspace task not found: " + req.task_id);
  co_return Status{};
}

}  // namespace

workspace::WorkspaceAgentView build_workspace_agent_view(const WorkspaceConfig& cfg, const WorkspaceAgent& agent,
                                                         const config::AppConfig& app) {
  workspace::WorkspaceAgentView v;
  v.id = agent.id;
  v.workspace_id = cfg.id;
  v.name = agent.name;
  v.description = agent.description;
  // A reference that resolves to no id is left out, so three stored skills may give two ids.
  // Saving the view's list as it stands would lose the third, which rebuild_skill_refs prevents.
  for (const auto& ref : agent.selected_skills)
    if (auto id = config::resolve_skill_ref_id(app, ref)) v.selected_skill_ids.push_back(std::move(*id));
  for (const auto& ref : agent.selected_mcp_servers) v.selected_mcp_server_ids.push_back(ref.id);
  v.provider_connection_ids = agent.provider_connection_ids;
  v.execution = agent.execution;
  v.enabled = agent.enabled;
  // Default status is not stored on the agent but found by comparing ids, so changing
  // default_agent_id alone moves it.
  v.is_default = agent.id == cfg.default_agent_id;
  v.created_at = agent.created_at;
  v.updated_at = agent.updated_at;
  return v;
}

rt::Task<CommandOutcome> workspace_agent_default_execution(CommandCall& c) {
  return async_command<&default_execution_body>(c);
}
rt::Task<CommandOutcome> workspace_create_agent(CommandCall& c) {
  return async_command<&workspace_create_agent_body, Req<config::WorkspaceAgentCreateRequest, "request">>(c);
}
// Both arguments are strings, so the compiler would not notice them swapped; they must keep the
// order of the body's parameters after AppState.
rt::Task<CommandOutcome> workspace_get_agent(CommandCall& c) {
  return async_command<&workspace_get_agent_body, Req<std::string, "workspaceId">, Req<std::string, "agentId">>(c);
}
rt::Task<CommandOutcome> workspace_update_agent(CommandCall& c) {
  return async_command<&workspace_update_agent_body, Req<config::WorkspaceAgentUpdateRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_set_agent_enabled(CommandCall& c) {
  return async_command<&workspace_set_agent_enabled_body, Req<config::WorkspaceAgentEnabledRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_delete_agent(CommandCall& c) {
  return async_command<&workspace_delete_agent_body, Req<std::string, "workspaceId">, Req<std::string, "agentId">>(c);
}
rt::Task<CommandOutcome> workspace_list_agents(CommandCall& c) {
  return async_command<&workspace_list_agents_body, Req<std::string, "workspaceId">>(c);
}
rt::Task<CommandOutcome> workspace_acknowledge_task(CommandCall& c) {
  return async_command<&acknowledge_body, Req<workspace::WorkspaceTaskActionRequest, "request">>(c);
}

}  // namespace vexa::commands
