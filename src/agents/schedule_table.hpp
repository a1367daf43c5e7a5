#pragma once
// The table of scheduled automations, one entry per workspace with an enabled schedule,
// and the scheduler's state. Guarded by one async mutex.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/workspace_config.hpp"
#include "util/async_mutex.hpp"

namespace vexa::agents {

struct SchedulerState {
  enum class Kind { Running, Paused, Stopped };
  Kind kind = Kind::Running;
  std::optional<std::string> reason;  // Paused only
  // "Running", "Stopped", or "Paused" with the reason in parentheses.
  std::string display() const;
};

struct ScheduledAutomation {
  std::string workspace_id;
  std::string agent_id;
  config::ScheduleKind kind;
  bool paused = false;
  std::optional<std::int64_t> next_run_at_unix_ms;
};

struct ScheduleTable {
  rt::AsyncMutex mutex;
  // Guarded by `mutex`:
  std::optional<std::string> note;
  SchedulerState state;
  std::map<std::string, ScheduledAutomation> automations;  // by workspace id
  std::map<std::string, std::int64_t> run_requests;         // workspace id -> requested at
};

std::shared_ptr<ScheduleTable> new_schedule_table();

// Registers, updates or clears the table entry of one workspace from its configuration.
// The caller holds the table's mutex.
void schedule_workspace_automation(ScheduleTable& table, const config::WorkspaceConfig& cfg);

}  // namespace vexa::agents
