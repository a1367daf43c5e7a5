/*
 * Starts a fork or a deletion and leaves the work to the workspace functions; for a deletion it
 * also supplies a callback that clears the deleted agents from the scheduler's table.
 */
#include "commands/workspace_fork.hpp"

#include "agents/scheduler/schedule_table.hpp"
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "workspace/lifecycle.hpp"

namespace vexa::commands {
namespace {

rt::Task<Result<std::string>> fork_body(AppState& s, workspace::WorkspaceForkRequest req) {
  return workspace::fork_workspace(s, std::move(req));
}

// The deleted workspace's agents leave the scheduler's table.
rt::Task<void> forget_agent_schedules(std::shared_ptr<agents::ScheduleTable> table, std::vector<std::string> agents) {
  // Held across the whole loop, so others that take this lock do not see half of the agents
  // removed.
  auto guard = co_await table->mutex.lock();
  for (const auto& agent : agents) {
    agents::unschedule_workspace(*table, agent);
    table->registered_agents.erase(agent);
  }
}

rt::Task<Result<void>> delete_body(AppState& s, std::string workspace_id) {
  workspace::ForgetAgentSchedules forget;
  // With no table, forget stays empty. The lambda holds its own shared pointer, so the table lives
  // as long as the callback does.
  if (auto table = s.schedule_table)
    forget = [table](std::vector<std::string> agents) { return forget_agent_schedules(table, std::move(agents)); };
  return workspace::delete_workspace(s, std::move(workspace_id), std::move(forget));
}

}  // namespace

rt::Task<CommandOutcome> workspace_fork(CommandCall& c) {
  return async_command<&fork_body, Req<workspace::WorkspaceForkRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_delete(CommandCall& c) {
  return async_command<&delete_body, Req<std::string, "workspaceId">>(c);
}

}  // namespace vexa::commands
