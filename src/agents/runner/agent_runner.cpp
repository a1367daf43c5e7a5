/*
 * Wakes once per period, claims due automations from the shared schedule table, carries each out
 * in its workspace's session and gives it back with a next time. The loop calls
 * run_scheduled_tick, which repeats run_one_due until a pass ends without a deferral; run_one_due
 * makes the claim and carry_out does the work. Table entries are read and changed under the
 * table's mutex, which is released before database work or a run is awaited. TickState carries the
 * claim between the two: while its instance id is set, the automation still has to be handed back.
 */
#include "agents/runner/agent_runner.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "agents/scheduler/schedule.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/services/app_services.hpp"
#include "config/skills.hpp"
#include "config/workspace_file.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::agents {
namespace {

using Kind = AgentRunnerError::Kind;
using TickResult = std::expected<void, AgentRunnerError>;

WorkspaceSessionSetup setup_of(const config::AppConfig& app, const config::WorkspaceConfig& cfg,
                               const config::WorkspaceAgent& agent) {
  WorkspaceSessionSetup s;
  s.id = agent.id;
  s.workspace_id = cfg.id;
  s.name = agent.name;
  s.description = agent.description;
  // Disabled servers are dropped here, as are skill references that do not resolve below, so a run
  // sees only what it can use.
  for (const auto& ref : agent.selected_mcp_servers)
    if (!ref.disabled) s.mcp_server_ids.push_back(ref.id);
  s.provider_connection_ids = agent.provider_connection_ids;
  for (const auto& ref : agent.selected_skills)
    if (auto id = config::resolve_skill_ref_id(app, ref)) s.skill_ids.push_back(std::move(*id));
  s.execution = agent.execution;
  // A time that cannot be formatted becomes empty text instead of failing the whole setup.
  s.created_at = rfc3339_from_ms(agent.created_at).value_or("");
  s.updated_at = rfc3339_from_ms(agent.updated_at).value_or("");
  // The schedule belongs to the workspace and only its default agent takes it. Another agent gets
  // an interval of 0, and its schedule_enabled stays as the struct sets it.
  if (agent.id == cfg.default_agent_id) {
    s.schedule_kind = cfg.schedule.kind;
    s.schedule_enabled = cfg.schedule.enabled;
  } else {
    s.schedule_kind = config::IntervalSchedule{0};
  }
  s.enabled = agent.enabled;
  return s;
}

// What a tick learnt before it ended, for giving the automation back.
struct TickState {
  // Empty when nothing is claimed or the claim is already handed back. Clear it only after the
  // table entry has been reset, finished or removed, since run_one_due finishes whatever is still
  // named here.
  std::string instance_id;
  // Set once the configuration is found; a failed tick then takes its next time from the schedule,
  // and without it from the retry pause.
  std::optional<WorkspaceSessionSetup> setup;
  bool deferred = false;  // its session was busy: given back due, and the tick goes on
};

// Works through one claimed automation. A returned error leaves the instance id set, so
// run_one_due hands the entry back; a path that returns success has already done so and cleared
// the id.
rt::Task<TickResult> carry_out(AgentRunner& r, TickState& st) {
  std::string agent_id, space_id, room_id;
  {
    // The ids are copied out because the entry may change or go once the lock is released; the
    // iterator must not outlive this block.
    auto lock = co_await r.table->mutex.lock();
    auto it = r.table->instances.find(st.instance_id);
    if (it == r.table->instances.end())
      co_return std::unexpected(AgentRunnerError{Kind::InstanceNotFound, st.instance_id});
    agent_id = it->second.agent_id;
    space_id = it->second.space_id;
    room_id = it->second.room_id;
  }
  log::debug(kRunnerLog, "Got agent instance agent_id={} space_id={} room_id={}", agent_id, space_id, room_id);

  auto setup = find_agent_session_setup(r.app, agent_id);
  if (!setup) co_return std::unexpected(setup.error());
  if (!*setup) co_return std::unexpected(AgentRunnerError{Kind::AgentConfigNotFound, agent_id});
  // Kept before the database is opened, so that a failure from here on is rescheduled by the
  // automation's own schedule.
  st.setup = **setup;
  auto db = co_await get_workspace_db(r.app.workspace_registry, st.setup->workspace_id);
  if (!db) co_return std::unexpected(AgentRunnerError{Kind::Persistence, db.error().text});

  // A disabled agent's entry is removed, not rescheduled, and the tick counts as a success.
  if (!st.setup->enabled) {
    log::info(kRunnerLog, "Automation is no longer enabled, removing instance agent_id={} space_id={} room_id={}",
              agent_id, space_id, room_id);
    auto lock = co_await r.table->mutex.lock();
    remove_schedule_entry(*r.table, st.instance_id);
    st.instance_id.clear();  // handed back
    co_return TickResult();
  }
  log::debug(kRunnerLog, "Got agent config agent_name={}", st.setup->name);

  auto session = co_await find_automation_session(*db, agent_id);
  if (!session) co_return std::unexpected(session.error());
  // With no session yet, as on a first run, nothing can be busy. This early test saves preparing a
  // run in vain; a run may still start after it, so run_automation tests again under the session's
  // lock.
  if (*session) {
    auto busy = co_await assistant::repository::count_active_assistant_runs(*db, (*session)->id);
    if (!busy) co_return std::unexpected(AgentRunnerError{Kind::Persistence, busy.error().text});
    if (*busy) {
      log::info(kRunnerLog,
                "Workspace session is busy with an active run; deferring scheduled tick instance_id={} session_id={}",
                st.instance_id, (*session)->id);
      auto lock = co_await r.table->mutex.lock();
      reset_schedule_entry(*r.table, st.instance_id);
      st.instance_id.clear();
      st.deferred = true;
      co_return TickResult();
    }
  }

  // An error here means the tick ended before any run was attempted, and it takes the failure
  // path. An AutomationOutcome, even one that holds an error, goes on to normal rescheduling and
  // is recorded as a completion.
  auto attempted = co_await run_automation(r.app, r.agent_summaries, space_id, room_id, *st.setup, *db);
  if (!attempted) co_return std::unexpected(attempted.error());
  if (std::holds_alternative<AutomationDeferred>(*attempted)) {
    // A run started in the session after the busy check: deferred as above.
    auto lock = co_await r.table->mutex.lock();
    reset_schedule_entry(*r.table, st.instance_id);
    st.instance_id.clear();
    st.deferred = true;
    co_return TickResult();
  }
  const auto& outcome = std::get<AutomationOutcome>(*attempted);
  if (outcome) log::info(kRunnerLog, "Agent completed successfully instance_id={}", st.instance_id);
  else log::error(kRunnerLog, "Agent execution error instance_id={} error={}", st.instance_id, outcome.error().text());

  // Counted from the clock after the run, not from when the run was due. Without a next time the
  // table gets kNeverMs while the workspace configuration gets an empty value.
  std::optional<std::int64_t> next;
  if (auto n = next_schedule_run(st.setup->schedule_kind, r.table->clock.wall_ms())) next = *n;
  else
    log::warn(kRunnerLog, "Failed to compute next run time; agent will not be rescheduled workspace_id={} error={}",
              st.setup->workspace_id, n.error());
  {
    auto lock = co_await r.table->mutex.lock();
    finish_schedule_entry(*r.table, st.instance_id, next.value_or(kNeverMs));
    if (auto secs = seconds_until_due(*r.table, st.instance_id))
      log::info(kRunnerLog, "Scheduled next agent run instance_id={} seconds_until_next={} minutes_until_next={}",
                st.instance_id, *secs, *secs / 60);
  }
  st.instance_id.clear();
  // Only logged on failure: the table already holds the next time, so scheduling in this process
  // goes on without the saved copy.
  if (auto s = persist_run_completion(r.app, st.setup->workspace_id, next); !s)
    log::warn(kRunnerLog, "Failed to persist run completion to workspace config workspace_id={} error={}",
              st.setup->workspace_id, s.error());
  co_return TickResult();
}

// One pass: claim, carry out, and hand back if carry_out did not. A paused scheduler or an empty
// queue returns success with deferred unset, which ends the tick.
rt::Task<TickResult> run_one_due(AgentRunner& r, TickState& st, std::set<std::string, std::less<>>& deferred) {
  {
    auto lock = co_await r.table->mutex.lock();
    log::debug(kRunnerLog, "Scheduler status instance_count={} scheduler_state={} running_agent={}",
               r.table->instances.size(), r.table->scheduler_state.value_or(""), r.table->running_agent.value_or(""));
    if (r.table->scheduler_state) {
      log::debug(kRunnerLog, "Scheduler is paused");
      co_return TickResult();
    }
    auto taken = take_next_due_schedule(*r.table, deferred);
    if (!taken) {
      log::debug(kRunnerLog, "No agents ready");
      co_return TickResult();
    }
    st.instance_id = std::move(*taken);
    // Noted under the same lock as the claim, before the outcome is known. If the entry is reset
    // to due, the next pass can tell that it was already tried in this tick.
    deferred.insert(st.instance_id);
  }
  log::info(kRunnerLog, "Running agent instance_id={}", st.instance_id);

  TickResult result;
  // An exception becomes an ordinary error so that the hand-back below still runs. That step
  // awaits the table's lock, and co_await is not allowed inside a catch handler.
  try {
    result = co_await carry_out(r, st);
  } catch (const std::exception& e) {
    result = std::unexpected(AgentRunnerError{Kind::Persistence, e.what()});
  }
  if (!st.instance_id.empty()) {
    // The tick failed while holding the automation: give it back, due at its schedule's
    // next time when that is known, else after a pause, so the table never stays stuck on it.
    std::int64_t wall = r.table->clock.wall_ms();
    std::int64_t next = wall + kRetryAfterFailedTickMs;
    if (st.setup)
      if (auto n = next_schedule_run(st.setup->schedule_kind, wall)) next = *n;
    auto lock = co_await r.table->mutex.lock();
    finish_schedule_entry(*r.table, st.instance_id, next);
  }
  co_return result;
}

// Holds the runner by shared pointer for as long as the loop lives. It sleeps first, so the first
// check comes one period after the start, and it tests for shutdown again after the sleep so no
// tick begins then. Each tick is awaited, so ticks never overlap and the period counts from the
// end of the last one.
rt::Task<void> runner_loop(std::shared_ptr<AgentRunner> r) {
  log::info(kRunnerLog, "Agent runner background task started");
  while (!r->app.shutdown.is_cancelled()) {
    co_await rt::sleep_for(r->period);
    if (r->app.shutdown.is_cancelled()) break;
    log::debug(kRunnerLog, "Checking for ready agents...");
    auto result = co_await run_scheduled_tick(*r);
    if (!result) log::error(kRunnerLog, "Agent runner error error={}", result.error().text());
  }
}

}  // namespace

void start_agent_runner(std::shared_ptr<AgentRunner> runner) {
  log::info(kRunnerLog, "Starting agent runner check_interval_secs={}", runner->period.count() / 1000);
  // Fetched before the call below, which moves the runner away.
  auto ex = runner->app.runtime->executor();
  rt::spawn_detached(ex, runner_loop(std::move(runner)), "agent-runner");
}

rt::Task<TickResult> run_scheduled_tick(AgentRunner& r) {
  // An automation whose session is busy (a run, a compaction) is given back due and the
  // next one is taken in the same tick: one busy workspace never holds the others back.
  std::set<std::string, std::less<>> deferred;
  for (;;) {
    TickState st;
    auto result = co_await run_one_due(r, st, deferred);
    // For example, with A busy and B idle, the first pass defers A, the second runs B, and the
    // tick ends. The state is new for each pass, while the deferred set lasts for the whole tick.
    if (!st.deferred) co_return result;
  }
}

// Three answers: the setup, an empty optional when every workspace was read and none has the
// agent, or an error when one could not be read.
std::expected<std::optional<WorkspaceSessionSetup>, AgentRunnerError> find_agent_session_setup(
    assistant::AppServices& app, std::string_view agent_id) {
  config::AppConfig cfg = app.config->snapshot();
  std::vector<WorkspaceEntry> entries;
  {
    // Held only while the list is copied; the configurations are loaded after its release, so disk
    // reads do not hold up writers of the registry.
    std::shared_lock lock(app.workspace_registry->lock);
    entries = collect_indexed_workspaces(app.workspace_registry->registry);
  }
  // A workspace whose configuration cannot be read (gone from disk, broken, or another
  // workspace's at its place) is passed over, so the agents of the others still run; its
  // failure is the answer when no other workspace has the agent.
  std::optional<std::string> unreadable;
  for (const auto& e : entries) {
    auto ws = load_workspace_at(e.root, e.id);
    if (!ws) {
      log::warn(kRunnerLog, "Passing over a workspace whose configuration cannot be read workspace_id={} error={}",
                e.id, ws.error().text);
      if (!unreadable) unreadable = "Failed to load workspace config: " + ws.error().text;
      continue;
    }
    for (const auto& agent : ws->agents)
      if (agent.id == agent_id) return std::optional<WorkspaceSessionSetup>(setup_of(cfg, *ws, agent));
  }
  // The agent may be in the unreadable workspace, so its absence is not certain and must not be
  // reported as a missing configuration.
  if (unreadable) return std::unexpected(AgentRunnerError{Kind::Persistence, std::move(*unreadable)});
  return std::optional<WorkspaceSessionSetup>();
}

// Records the end of a run, failed or not. One clock reading serves both stamps, so they agree,
// and an empty next_run_ms clears the stored next time.
Status persist_run_completion(assistant::AppServices& app, std::string_view workspace_id,
                              std::optional<std::int64_t> next_run_ms) {
  std::int64_t now = now_ms();
  auto saved =
      edit_registered_workspace(*app.workspace_registry, workspace_id, [&](config::WorkspaceConfig& c) -> Status {
        c.schedule.next_run_at_unix_ms = next_run_ms;
        c.updated_at = now;
        c.last_run_completed_at = now;
        return {};
      });
  if (!saved) return fail(as_error(std::move(saved.error())));
  return {};
}

}  // namespace vexa::agents
