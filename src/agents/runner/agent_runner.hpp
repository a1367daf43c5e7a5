#pragma once
// The agent runner: a task that every few seconds takes at most one due automation from
// the schedule table and carries it out, then gives it back with its next run time and
// records the completion in the workspace's configuration.
#include <chrono>
#include <memory>
#include <optional>

#include "agents/runner/scheduled_run.hpp"
#include "agents/scheduler/schedule_table.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::agents {

// After a tick that failed once it had taken an automation, and when the automation's
// schedule gives no next time, the automation is due again after this long: the table is
// never left holding it, and a lasting fault does not spin.
inline constexpr std::int64_t kRetryAfterFailedTickMs = 60'000;

struct AgentRunner {
  assistant::AppServices& app;
  std::shared_ptr<ScheduleTable> table;
  AgentSummariesLoader agent_summaries;
  std::chrono::milliseconds period{5000};
};

// Logs "Starting agent runner" and spawns the loop on the runtime; returns at once.
void start_agent_runner(std::shared_ptr<AgentRunner> runner);

rt::Task<std::expected<void, AgentRunnerError>> run_scheduled_tick(AgentRunner& runner);

std::expected<std::optional<WorkspaceSessionSetup>, AgentRunnerError> find_agent_session_setup(
    assistant::AppServices& app, std::string_view agent_id);

Status persist_run_completion(assistant::AppServices& app, std::string_view workspace_id,
                              std::optional<std::int64_t> next_run_ms);

}  // namespace vexa::agents
