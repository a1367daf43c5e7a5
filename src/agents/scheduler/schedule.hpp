#pragma once
// The time logic of workspace schedules: checking an expression and a zone, the next run
// after an instant, and the next few runs for a preview. Instants are Unix milliseconds.
#include <cstdint>
#include <string_view>
#include <vector>

#include "agents/scheduler/cron.hpp"
#include "config/workspace_config.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace vexa::agents {

inline constexpr std::int64_t kNeverMs = INT64_MAX;

// InvalidInput when the expression is empty or does not parse.
Result<CronExpression> validate_cron_expression(std::string_view expression);
Result<ScheduleZone> parse_schedule_timezone(std::string_view name);

Result<std::int64_t> next_schedule_run(const config::ScheduleKind& kind, std::int64_t now_ms);
// Up to `count` cron runs after `now_ms`, ascending; an interval kind gives none.
Result<std::vector<std::int64_t>> preview_schedule_runs(const config::ScheduleKind& kind, std::int64_t now_ms,
                                                        std::size_t count);

}  // namespace vexa::agents
