/*
 * Turns schedule requests into changes to a workspace's saved configuration and to the in-memory
 * schedule table. Setting and pausing share one path: the change is saved first and the table is
 * then brought in line with the saved result under its mutex, so a failed save leaves the table as
 * it was. The global pause keeps the same order with the application configuration. A run-now
 * request changes the table without saving anything, and a preview touches neither.
 */
#include "commands/schedule.hpp"

#include <algorithm>

#include "agents/scheduler/schedule.hpp"
#include "agents/scheduler/schedule_table.hpp"
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "workspace/paths.hpp"
#include "config/workspace_file.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

namespace vexa::commands {
namespace {

// Saves the change and then brings the table in line with the saved configuration.
rt::Task<Status> edit_schedule(AppState& s, const std::string& requested,
                               std::function<Status(config::WorkspaceConfig&)> change) {
  auto id = workspace::resolve_workspace_id(*s.workspace_registry, requested);
  if (!id) co_return fail(id.error());
  // The job holds references to id and change, which live in this coroutine's frame. It is awaited
  // straight away, so both outlast it.
  auto job = [&] { return workspace::update_workspace_config_by_id(*s.workspace_registry, *id, change); };
  auto saved = co_await rt::blocking(job);
  if (!saved) co_return fail(saved.error());
  // Taken after the file work, so nobody waits for the table while a configuration is being
  // written.
  auto lock = co_await s.schedule_table->mutex.lock();
  agents::schedule_workspace_automation(*s.schedule_table, *saved);
  co_return Status{};
}

rt::Task<Status> set_schedule_body(AppState& s, std::string workspace_id, std::optional<config::ScheduleKind> kind) {
  // Runs later, inside the blocking job, so kind is captured by value and the clock is read when
  // the change is applied. The next run is counted from the same now that is passed as the time of
  // the change. Without a kind the next run is 0; a failed calculation travels on inside the
  // Result.
  std::function<Status(config::WorkspaceConfig&)> change = [kind](config::WorkspaceConfig& c) {
    std::int64_t now = now_ms();
    Result<std::int64_t> next = kind ? agents::next_schedule_run(*kind, now) : Result<std::int64_t>(0);
    return config::change_set_schedule(c, kind, next, now);
  };
  co_return co_await edit_schedule(s, workspace_id, std::move(change));
}

rt::Task<Status> set_schedule_paused_body(AppState& s, std::string workspace_id, bool paused) {
  std::function<Status(config::WorkspaceConfig&)> change = [paused](config::WorkspaceConfig& c) {
    return config::change_set_schedule_paused(c, paused, now_ms());
  };
  co_return co_await edit_schedule(s, workspace_id, std::move(change));
}

rt::Task<Result<std::vector<std::int64_t>>> preview_body(AppState&, config::ScheduleKind kind,
                                                         std::optional<std::uint64_t> count) {
  std::int64_t now = now_ms();
  // An interval gives a single time, whatever count was asked for; the count matters for the other
  // kinds.
  if (std::holds_alternative<config::IntervalSchedule>(kind)) {
    auto next = agents::next_schedule_run(kind, now);
    if (!next) co_return fail(next.error());
    co_return std::vector<std::int64_t>{*next};
  }
  // A missing count gives 3 runs; a given one is held to 1 through 10, so 0 becomes 1 and 25
  // becomes 10.
  std::size_t n = count ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*count, 1, 10)) : 3;
  co_return agents::preview_schedule_runs(kind, now, n);
}

rt::Task<Status> set_scheduler_paused_body(AppState& s, bool paused) {
  // Saved before the table changes: if this fails, the running scheduler keeps its present state
  // and the caller gets the error.
  if (auto saved = s.config->set_scheduler_paused_config(paused); !saved)
    co_return fail("Failed to persist scheduler pause state: " + saved.error());
  auto lock = co_await s.schedule_table->mutex.lock();
  // Resuming clears whatever state is held, not just a pause set by the user.
  if (paused) s.schedule_table->scheduler_state = agents::kPausedByUser;
  else s.schedule_table->scheduler_state.reset();
  co_return Status{};
}

rt::Task<Status> run_now_body(AppState& s, std::string workspace_id) {
  auto id = workspace::resolve_workspace_id(*s.workspace_registry, workspace_id);
  if (!id) co_return fail(id.error());
  auto loaded = workspace::load_workspace_config_by_id(*s.workspace_registry, *id);
  if (!loaded) co_return fail(loaded.error());
  const auto& cfg = loaded->config;
  // The run goes to the workspace's default agent. Its presence and its enabled flag are checked
  // against the configuration just loaded, before the table is locked, so each refusal has its own
  // message.
  auto agent = std::find_if(cfg.agents.begin(), cfg.agents.end(),
                            [&](const config::WorkspaceAgent& a) { return a.id == cfg.default_agent_id; });
  if (agent == cfg.agents.end()) co_return fail(ErrorKind::NotFound, "Main agent not found.");
  if (!agent->enabled) co_return fail(ErrorKind::Other, "Main agent is disabled. Enable it first.");
  auto lock = co_await s.schedule_table->mutex.lock();
  // The table has the last word: a false here covers both a run in progress and an agent without a
  // schedule, which the message cannot tell apart.
  if (!agents::request_schedule_run_now(*s.schedule_table, agent->id))
    co_return fail(ErrorKind::Other, "Agent is currently running or is not scheduled.");
  co_return Status{};
}

}  // namespace

rt::Task<CommandOutcome> workspace_set_schedule(CommandCall& c) {
  return async_command<&set_schedule_body, Req<std::string, "workspaceId">, Opt<config::ScheduleKind, "kind">>(c);
}
rt::Task<CommandOutcome> workspace_set_schedule_paused(CommandCall& c) {
  return async_command<&set_schedule_paused_body, Req<std::string, "workspaceId">, Req<bool, "paused">>(c);
}
rt::Task<CommandOutcome> workspace_preview_schedule(CommandCall& c) {
  return async_command<&preview_body, Req<config::ScheduleKind, "kind">, OptUsize<"count">>(c);
}
rt::Task<CommandOutcome> set_scheduler_paused(CommandCall& c) {
  return async_command<&set_scheduler_paused_body, Req<bool, "paused">>(c);
}
rt::Task<CommandOutcome> workspace_run_now(CommandCall& c) {
  return async_command<&run_now_body, Req<std::string, "workspaceId">>(c);
}

}  // namespace vexa::commands
