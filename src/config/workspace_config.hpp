/*
 * Holds a workspace's settings in plain structs and maps them to JSON through the `describe`
 * records at the end. The structs carry the values in memory, while each record ties a key to a
 * member and says whether the key is required, defaulted or optional. A loaded config passes
 * through these records and then `drop_empty_mcp_refs`. A new field needs both a member and an
 * entry in its record, or it is never stored.
 */
#pragma once
// A workspace's own settings: `config.json` in its `.vexa` directory, one record written
// whole (pretty) at every change.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/agent.hpp"
#include "json/codec.hpp"

namespace vexa::config {

struct IntervalSchedule {
  std::uint32_t interval_minutes = 0;
};
struct CronSchedule {
  std::string expression;
  std::string timezone;  // IANA name
};
// Default-constructed: an interval of 0 minutes, the kind of a schedule read without one.
using ScheduleKind = std::variant<IntervalSchedule, CronSchedule>;

// `enabled` says whether the workspace is periodic at all, and `paused` matters only while it is.
// `kind` keeps its last value when the schedule is turned off.
struct WorkspaceSchedule {
  bool enabled = false;
  bool paused = false;
  ScheduleKind kind;
  std::optional<std::int64_t> next_run_at_unix_ms;
};

struct WorkspaceConfig {
  std::uint32_t version = 1;
  std::string id;
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t last_run_completed_at = 0;  // 0: never
  std::int64_t last_opened_at = 0;
  std::int64_t starred_at = 0;  // 0: not starred
  std::optional<std::string> preferred_provider_connection_id;
  // Names an entry of `agents` by id; nothing in this struct enforces the match, so lookups must
  // cope with an id that finds no agent.
  std::string default_agent_id;
  WorkspaceSchedule schedule;
  std::vector<WorkspaceAgent> agents;
};

// Removes every agent's MCP references without an id (done after each load; the file
// loses them at the next save).
void drop_empty_mcp_refs(WorkspaceConfig& cfg);

namespace detail {
void set_version_default(std::uint32_t& v);
}

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::IntervalSchedule> = record<config::IntervalSchedule>(
    "IntervalSchedule", req("intervalMinutes", &config::IntervalSchedule::interval_minutes));
template <>
inline constexpr auto describe<config::CronSchedule> =
    record<config::CronSchedule>("CronSchedule", req("expression", &config::CronSchedule::expression),
                                 req("timezone", &config::CronSchedule::timezone));
// The "type" key selects the alternative, so an interval of 15 minutes is stored as type
// "interval" with intervalMinutes 15.
template <>
inline constexpr auto describe<config::ScheduleKind> =
    tagged<config::ScheduleKind>("ScheduleKind", "type", alt<config::IntervalSchedule>("interval", "Interval"),
                                 alt<config::CronSchedule>("cron", "Cron"));

template <>
inline constexpr auto describe<config::WorkspaceSchedule> = record<config::WorkspaceSchedule>(
    "WorkspaceSchedule", def("enabled", &config::WorkspaceSchedule::enabled),
    def("paused", &config::WorkspaceSchedule::paused), def("kind", &config::WorkspaceSchedule::kind),
    opt("nextRunAtUnixMs", &config::WorkspaceSchedule::next_run_at_unix_ms).skip_none());

// Keys given with `def` may be absent from a file, which keeps files written without them
// loadable. Turning one into `req` would make such files fail to parse.
template <>
inline constexpr auto describe<config::WorkspaceConfig> = record<config::WorkspaceConfig>(
    "WorkspaceConfig", def("version", &config::WorkspaceConfig::version, &config::detail::set_version_default),
    req("id", &config::WorkspaceConfig::id), req("title", &config::WorkspaceConfig::title),
    req("createdAt", &config::WorkspaceConfig::created_at), req("updatedAt", &config::WorkspaceConfig::updated_at),
    def("lastRunCompletedAt", &config::WorkspaceConfig::last_run_completed_at),
    def("lastOpenedAt", &config::WorkspaceConfig::last_opened_at),
    def("starredAt", &config::WorkspaceConfig::starred_at),
    opt("preferredProviderConnectionId", &config::WorkspaceConfig::preferred_provider_connection_id).skip_none(),
    req("defaultAgentId", &config::WorkspaceConfig::default_agent_id),
    def("schedule", &config::WorkspaceConfig::schedule), def("agents", &config::WorkspaceConfig::agents));

}  // namespace vexa::json
