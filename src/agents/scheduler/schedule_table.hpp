#pragma once
// The in-memory table of workspace automations: one instance per workspace whose schedule
// is enabled, with its due time on a monotonic clock that counts suspends, and the global
// pause. Every
// operation runs while the caller holds `mutex`; none waits or fails.
#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/workspace_config.hpp"
#include "util/async_mutex.hpp"

namespace vexa::agents {

inline constexpr const char* kPausedByUser = "Paused by user";

struct ScheduleEntry {
  std::string agent_id;
  std::string space_id;
  std::string room_id;
  std::string instance_id;
  std::optional<std::int64_t> next_due;  // monotonic ms; none: due at once
  bool running = false;
  bool paused = false;
  bool run_now = false;
};

struct RegisteredAgent {
  std::string id;
  std::string name;
};

// The clocks the table reads: monotonic and wall (Unix) milliseconds. Tests set fakes.
struct ScheduleClock {
  std::function<std::int64_t()> monotonic_ms;
  std::function<std::int64_t()> wall_ms;
};
// The system's: due times on the boot clock, which a change of the system clock does not
// move but which counts the time the machine was suspended (the plain monotonic clock
// stops then, and every due time would be late by the time asleep); the wall clock.
ScheduleClock system_schedule_clock();
// The same read through `read`, which gives a POSIX clock's time in milliseconds.
ScheduleClock schedule_clock_from(std::function<std::int64_t(clockid_t)> read);

struct ScheduleTable {
  rt::AsyncMutex mutex;
  ScheduleClock clock = system_schedule_clock();
  // Guarded by `mutex`:
  std::optional<std::string> running_agent;
  std::optional<std::string> scheduler_state;
  std::map<std::string, RegisteredAgent, std::less<>> registered_agents;
  std::map<std::string, ScheduleEntry, std::less<>> instances;
};

std::shared_ptr<ScheduleTable> new_schedule_table();

std::string schedule_instance_id(std::string_view agent_id, std::string_view space_id = {},
                                 std::string_view room_id = {});

// The first due instance, but those in `passed` (deferred earlier in the same tick: their
// sessions were busy), marked running; none while one runs or the scheduler is paused.
std::optional<std::string> take_next_due_schedule(ScheduleTable& t,
                                                  const std::set<std::string, std::less<>>& passed = {});
void finish_schedule_entry(ScheduleTable& t, std::string_view instance_id, std::int64_t next_run_ms);
void reset_schedule_entry(ScheduleTable& t, std::string_view instance_id);
void remove_schedule_entry(ScheduleTable& t, std::string_view instance_id);
void set_schedule_next_run(ScheduleTable& t, std::string_view instance_id, std::optional<std::int64_t> run_ms);
void set_schedule_entry_paused(ScheduleTable& t, std::string_view instance_id, bool paused);
void unschedule_workspace(ScheduleTable& t, std::string_view agent_id);
std::optional<std::string> ensure_schedule_instance(ScheduleTable& t, std::string_view agent_id,
                                                    std::string_view space_id, std::string_view room_id);
bool request_schedule_run_now(ScheduleTable& t, std::string_view agent_id);
void schedule_workspace_automation(ScheduleTable& t, const config::WorkspaceConfig& cfg);

// Whole seconds until the instance is due (0 when due); none without an instance.
std::optional<std::uint64_t> seconds_until_due(const ScheduleTable& t, std::string_view instance_id);

}  // namespace vexa::agents
