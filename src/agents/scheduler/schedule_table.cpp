/*
 * Tracks which automation may run and when, letting one instance run at a time. Taking a due
 * instance marks both its entry and the table's single running slot; finishing, resetting or
 * removing it frees them, and until then nothing else is taken. Run times arrive as wall-clock
 * values and are converted once to the monotonic clock, so later changes to the system clock do
 * not move them.
 */
#include "agents/scheduler/schedule_table.hpp"

#include <time.h>

#include <vector>

#include "util/time.hpp"

namespace vexa::agents {
namespace {

// Frees the slot only if this instance holds it, so removing an idle entry does not release
// another's run.
void clear_running(ScheduleTable& t, std::string_view instance_id) {
  if (t.running_agent && *t.running_agent == instance_id) t.running_agent.reset();
}

// A run-now request overrides the entry's pause but neither a run in progress nor a future due
// time, which is why request_schedule_run_now also clears the due time.
bool eligible(const ScheduleEntry& e, std::int64_t now) {
  return (!e.paused || e.run_now) && !e.running && (!e.next_due || *e.next_due <= now);
}

}  // namespace

ScheduleClock schedule_clock_from(std::function<std::int64_t(clockid_t)> read) {
  return {[read] { return read(CLOCK_BOOTTIME); }, [read] { return read(CLOCK_REALTIME); }};
}

ScheduleClock system_schedule_clock() {
  return schedule_clock_from([](clockid_t clock) -> std::int64_t {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  });
}

std::shared_ptr<ScheduleTable> new_schedule_table() { return std::make_shared<ScheduleTable>(); }

// Separators are kept for empty parts: agent "a1" alone gives "a1::".
std::string schedule_instance_id(std::string_view agent_id, std::string_view space_id, std::string_view room_id) {
  std::string id(agent_id);
  id += ':';
  id += space_id;
  id += ':';
  id += room_id;
  return id;
}

// Any scheduler_state value holds everything back. Among due entries the first in id order wins,
// not the one that has waited longest.
std::optional<std::string> take_next_due_schedule(ScheduleTable& t, const std::set<std::string, std::less<>>& passed) {
  if (t.running_agent || t.scheduler_state) return std::nullopt;
  std::int64_t now = t.clock.monotonic_ms();
  for (auto& [id, e] : t.instances) {
    if (!eligible(e, now) || passed.contains(id)) continue;
    e.running = true;
    t.running_agent = id;
    return id;
  }
  return std::nullopt;
}

// Uses up a run-now request but keeps the pause. The entry may have been removed during the run;
// the slot is still freed.
void finish_schedule_entry(ScheduleTable& t, std::string_view instance_id, std::int64_t next_run_ms) {
  if (auto it = t.instances.find(instance_id); it != t.instances.end()) {
    it->second.running = false;
    it->second.run_now = false;
  }
  set_schedule_next_run(t, instance_id, next_run_ms);
  clear_running(t, instance_id);
}

// With no due time the entry is due at once. A pending run-now request is kept, so a paused entry
// that was asked for can be taken again.
void reset_schedule_entry(ScheduleTable& t, std::string_view instance_id) {
  if (auto it = t.instances.find(instance_id); it != t.instances.end()) {
    it->second.running = false;
    it->second.next_due.reset();
  }
  clear_running(t, instance_id);
}

// The id is read again after the erase, so it must not be a view into the erased entry.
void remove_schedule_entry(ScheduleTable& t, std::string_view instance_id) {
  if (auto it = t.instances.find(instance_id); it != t.instances.end()) t.instances.erase(it);
  clear_running(t, instance_id);
}

void set_schedule_next_run(ScheduleTable& t, std::string_view instance_id, std::optional<std::int64_t> run_ms) {
  auto it = t.instances.find(instance_id);
  if (it == t.instances.end()) return;
  if (!run_ms) {
    it->second.next_due.reset();
    return;
  }
  std::int64_t wall = t.clock.wall_ms();
  // A time already reached is stored as no due time, meaning due at once.
  if (*run_ms <= wall) {
    it->second.next_due.reset();
    return;
  }
  // The difference is far from overflow for real times; "never" (INT64_MAX) must not wrap
  // round into the past, so the sum saturates.
  std::int64_t diff = 0, due = 0;
  if (__builtin_sub_overflow(*run_ms, wall, &diff)) diff = INT64_MAX;
  // With the wall clock 60000 ms short of the run and the monotonic clock at 5000, the due time is
  // 65000.
  if (__builtin_add_overflow(t.clock.monotonic_ms(), diff, &due)) due = INT64_MAX;
  it->second.next_due = due;
}

void set_schedule_entry_paused(ScheduleTable& t, std::string_view instance_id, bool paused) {
  if (auto it = t.instances.find(instance_id); it != t.instances.end()) it->second.paused = paused;
}

void unschedule_workspace(ScheduleTable& t, std::string_view agent_id) {
  // The colon ends the agent id, so "a1" does not also match "a10::".
  std::string prefix = std::string(agent_id) + ":";
  // Ids are copied first because erasing inside the loop would invalidate its iterator.
  std::vector<std::string> ids;
  for (const auto& [id, e] : t.instances)
    if (id.starts_with(prefix)) ids.push_back(id);
  for (const auto& id : ids) remove_schedule_entry(t, id);
}

// Only a registered agent gets an instance. An existing one is left untouched, with its due time
// and pause intact.
std::optional<std::string> ensure_schedule_instance(ScheduleTable& t, std::string_view agent_id,
                                                    std::string_view space_id, std::string_view room_id) {
  if (t.registered_agents.find(agent_id) == t.registered_agents.end()) return std::nullopt;
  std::string key = schedule_instance_id(agent_id, space_id, room_id);
  if (t.instances.find(key) != t.instances.end()) return key;
  ScheduleEntry e;
  e.agent_id = agent_id;
  e.space_id = space_id;
  e.room_id = room_id;
  e.instance_id = key;
  t.instances.emplace(key, std::move(e));
  return key;
}

// Marks only the first idle instance of the agent; false means there was none to mark.
bool request_schedule_run_now(ScheduleTable& t, std::string_view agent_id) {
  for (auto& [id, e] : t.instances) {
    if (e.agent_id != agent_id || e.running) continue;
    e.next_due.reset();
    e.run_now = true;
    return true;
  }
  return false;
}

void schedule_workspace_automation(ScheduleTable& t, const config::WorkspaceConfig& cfg) {
  const config::WorkspaceAgent* agent = nullptr;
  for (const auto& a : cfg.agents)
    if (a.id == cfg.default_agent_id) {
      agent = &a;
      break;
    }
  // An unknown default agent leaves the table as it was.
  if (!agent) return;
  // The entry is rebuilt from scratch, so an earlier pause, run-now request or due time does not
  // carry over.
  unschedule_workspace(t, agent->id);
  if (!cfg.schedule.enabled) return;
  // Registered before the enabled check, so a disabled agent is known to the table but has no
  // instance.
  t.registered_agents.insert_or_assign(agent->id, RegisteredAgent{agent->id, agent->name});
  if (!agent->enabled) return;
  auto key = ensure_schedule_instance(t, agent->id, "", "");
  if (!key) return;
  set_schedule_next_run(t, *key, cfg.schedule.next_run_at_unix_ms);
  if (cfg.schedule.paused) set_schedule_entry_paused(t, *key, true);
}

std::optional<std::uint64_t> seconds_until_due(const ScheduleTable& t, std::string_view instance_id) {
  auto it = t.instances.find(instance_id);
  if (it == t.instances.end()) return std::nullopt;
  if (!it->second.next_due) return 0;
  const std::int64_t due = *it->second.next_due, now = t.clock.monotonic_ms();
  if (due <= now) return 0;
  // Unsigned difference: exact for any two signed times in this order.
  return (static_cast<std::uint64_t>(due) - static_cast<std::uint64_t>(now)) / 1000;
}

}  // namespace vexa::agents
