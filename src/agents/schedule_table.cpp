/*
 * Keeps one workspace's row in the automation map in step with its configuration, replacing the
 * row while the schedule is enabled and erasing it otherwise, and renders the scheduler state as
 * text.
 */
#include "agents/schedule_table.hpp"

namespace vexa::agents {

std::string SchedulerState::display() const {
  switch (kind) {
    case Kind::Running: return "Running";
    case Kind::Stopped: return "Stopped";
    case Kind::Paused: return reason ? "Paused(" + *reason + ")" : "Paused";
  }
  return "Running";
}

std::shared_ptr<ScheduleTable> new_schedule_table() { return std::make_shared<ScheduleTable>(); }

void schedule_workspace_automation(ScheduleTable& table, const config::WorkspaceConfig& cfg) {
  if (!cfg.schedule.enabled) {
    table.automations.erase(cfg.id);
    return;
  }
  ScheduledAutomation a;
  a.workspace_id = cfg.id;
  a.agent_id = cfg.default_agent_id;
  a.kind = cfg.schedule.kind;
  a.paused = cfg.schedule.paused;
  a.next_run_at_unix_ms = cfg.schedule.next_run_at_unix_ms;
  // Replaces the whole row, so no value of the earlier one survives.
  table.automations.insert_or_assign(cfg.id, std::move(a));
}

}  // namespace vexa::agents
