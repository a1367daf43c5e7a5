/*
 * Works out when a schedule runs next. An interval is plain addition to the current time, while a
 * cron schedule is checked, tied to its zone and searched. Callers deal in milliseconds and the
 * cron search in whole seconds, so values are floored on the way in and multiplied by 1000 on the
 * way out. The single next run and the preview share the same checks.
 */
#include "agents/scheduler/schedule.hpp"

#include <string>

#include "util/utf8.hpp"

namespace vexa::agents {
namespace {

// Seconds of the instant, by floor division, when its date stays within the calendar.
Result<std::int64_t> instant_seconds(std::int64_t now_ms) {
  std::int64_t secs = now_ms / 1000;
  // Division truncates toward zero, so negative times need a correction: -1500 gives -1 with
  // remainder -500, and becomes -2.
  if (now_ms % 1000 < 0) --secs;
  // date's years end at ±32767; a day's margin keeps the zone offset inside.
  constexpr std::int64_t kLimit = 30000LL * 365 * 86400;
  if (secs > kLimit || secs < -kLimit)
    return fail(ErrorKind::Other, "Invalid `now` timestamp: " + std::to_string(now_ms));
  return secs;
}

struct CronPlan {
  CronExpression cron;
  ScheduleZone zone;
  std::int64_t after;
};

// Checks the expression, then the zone, then the instant, and returns the first failure.
Result<CronPlan> plan_cron(const config::CronSchedule& c, std::int64_t now_ms) {
  auto cron = validate_cron_expression(c.expression);
  if (!cron) return std::unexpected(std::move(cron.error()));
  auto zone = parse_schedule_timezone(c.timezone);
  if (!zone) return fail(zone.error());
  auto secs = instant_seconds(now_ms);
  if (!secs) return fail(secs.error());
  return CronPlan{*cron, *zone, *secs};
}

}  // namespace

Result<CronExpression> validate_cron_expression(std::string_view expression) {
  auto trimmed = trim_white_space(expression);
  if (trimmed.empty()) return fail(ErrorKind::InvalidInput, "Cron expression is empty.");
  auto parsed = parse_cron("0 " + std::string(trimmed));
  if (!parsed) return fail(ErrorKind::InvalidInput, "Invalid cron expression: " + parsed.error().text);
  return parsed;
}

Result<ScheduleZone> parse_schedule_timezone(std::string_view name) {
  auto trimmed = trim_white_space(name);
  if (trimmed.empty()) return fail(ErrorKind::Other, "Cron schedule requires a timezone.");
  // Matched exactly, letter case included; links such as US/Eastern are zone names too.
  auto zone = ScheduleZone::locate(std::string(trimmed));
  if (!zone) return fail(ErrorKind::Other, "Unknown IANA timezone: `" + std::string(trimmed) + "`");
  return *zone;
}

Result<std::int64_t> next_schedule_run(const config::ScheduleKind& kind, std::int64_t now_ms) {
  if (const auto* interval = std::get_if<config::IntervalSchedule>(&kind)) {
    if (interval->interval_minutes == 0) return fail(ErrorKind::Other, "Interval schedule requires at least 1 minute.");
    std::int64_t step = static_cast<std::int64_t>(interval->interval_minutes) * 60000;
    // Compared by subtraction because now_ms + step could overflow; a result that would pass
    // kNeverMs stays there.
    if (now_ms > kNeverMs - step) return kNeverMs;
    return now_ms + step;
  }
  auto plan = plan_cron(std::get<config::CronSchedule>(kind), now_ms);
  if (!plan) return fail(std::move(plan.error()));
  auto next = next_cron_fire(plan->cron, plan->zone, plan->after);
  if (!next)
    return fail(ErrorKind::Other,
                "Cron expression has no upcoming fire times \xE2\x80\x94 check that the pattern is valid.");
  return *next * 1000;
}

Result<std::vector<std::int64_t>> preview_schedule_runs(const config::ScheduleKind& kind, std::int64_t now_ms,
                                                        std::size_t count) {
  std::vector<std::int64_t> out;
  const auto* cron = std::get_if<config::CronSchedule>(&kind);
  if (!cron) return out;
  auto plan = plan_cron(*cron, now_ms);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::int64_t after = plan->after;
  while (out.size() < count) {
    auto next = next_cron_fire(plan->cron, plan->zone, after);
    // Running out of fire times just shortens the preview, whereas next_schedule_run reports it as
    // an error.
    if (!next) break;
    out.push_back(*next * 1000);
    // The search is strictly later than its start, so feeding back the last fire gives the
    // following one without repeats.
    after = *next;
  }
  return out;
}

}  // namespace vexa::agents
