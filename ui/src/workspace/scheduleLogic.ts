// The schedule editor's rules: the working copy of a stored kind, its validation, and the
// texts of previewed run times. Cron patterns themselves are checked by the native side.
import { errorText } from "../bridge/errors";
import { CommandFailure } from "../bridge/transport";
import type { ScheduleKind } from "../bridge/types";

export const intervalOptions: { minutes: number; label: string }[] = [
  { minutes: 5, label: "5 minutes" },
  { minutes: 15, label: "15 minutes" },
  { minutes: 30, label: "30 minutes" },
  { minutes: 60, label: "1 hour" },
  { minutes: 120, label: "2 hours" },
  { minutes: 360, label: "6 hours" },
  { minutes: 720, label: "12 hours" },
  { minutes: 1440, label: "24 hours" },
];

export const cronQuickPatterns: { label: string; expression: string }[] = [
  { label: "Hourly", expression: "0 * * * *" },
  { label: "Daily 9am", expression: "0 9 * * *" },
  { label: "Daily midnight", expression: "0 0 * * *" },
  // Day names: in this cron dialect 1 is Sunday.
  { label: "Weekdays 9am", expression: "0 9 * * mon-fri" },
  { label: "Mondays 9am", expression: "0 9 * * mon" },
  { label: "Monthly", expression: "0 0 1 * *" },
];

export type WorkingKind = { type: "interval"; intervalMinutes: number } | { type: "cron"; expression: string; timezone: string };

export function normalizeScheduleKind(kind: ScheduleKind | null | undefined): WorkingKind {
  if (kind && kind.type === "cron") return { type: "cron", expression: kind.expression ?? "", timezone: kind.timezone ?? "" };
  if (kind && kind.type === "interval") return { type: "interval", intervalMinutes: kind.intervalMinutes ?? 30 };
  return { type: "interval", intervalMinutes: 30 };
}

export function sameKind(a: WorkingKind, b: WorkingKind): boolean {
  if (a.type !== b.type) return false;
  if (a.type === "interval" && b.type === "interval") return a.intervalMinutes === b.intervalMinutes;
  if (a.type === "cron" && b.type === "cron") return a.expression === b.expression && a.timezone === b.timezone;
  return false;
}

export function intervalLabel(minutes: number): string {
  if (minutes === 0) return "On demand";
  return (intervalOptions.find((o) => o.minutes === minutes) ?? intervalOptions[2]).label;
}

/** The hint under the interval: the chosen interval itself, not a placeholder. */
export function intervalHint(minutes: number): string {
  const known = intervalOptions.find((o) => o.minutes === minutes);
  const span = known ? known.label : `${minutes} minutes`;
  return `Fires ${span} after the previous completion. Use Cron for fixed-time schedules.`;
}

/** A failed preview in one sentence: the parser's own words repeat themselves. */
export function previewErrorText(error: unknown, expression: string): string {
  if (error instanceof CommandFailure && error.kind === "invalid_input") return `“${expression.trim()}” is not a valid cron expression.`;
  return errorText(error, "Invalid schedule.");
}

export type ScheduleValidation = { ok: true; payload: ScheduleKind | null } | { ok: false; error: string };

export function validateSchedule(enabled: boolean, kind: WorkingKind): ScheduleValidation {
  if (!enabled) return { ok: true, payload: null };
  if (kind.type === "interval") {
    const m = Number(kind.intervalMinutes);
    if (!Number.isFinite(m) || m < 1 || m > 1440) return { ok: false, error: "Interval must be between 1 minute and 24 hours." };
    return { ok: true, payload: { type: "interval", intervalMinutes: m } };
  }
  const expression = kind.expression.trim();
  const timezone = kind.timezone.trim();
  if (!expression) return { ok: false, error: "Cron expression is required." };
  if (!timezone) return { ok: false, error: "Timezone is required." };
  return { ok: true, payload: { type: "cron", expression, timezone } };
}

// Rounds halves up, as the countdown's steps do.
const round = (x: number) => Math.floor(x + 0.5);

export function formatRunCountdown(t: number, now: number = Date.now()): string {
  const d = t - now;
  if (!Number.isFinite(d) || d <= 0) return "now";
  const m = round(d / 60_000);
  if (m < 60) return `in ${m}m`;
  const h = round(m / 60);
  if (h < 48) return `in ${h}h`;
  const days = round(h / 24);
  if (days < 30) return `in ${days}d`;
  return "";
}

export function formatRunTime(t: number, now: Date = new Date()): string {
  const date = new Date(t);
  try {
    const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
    if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
    return date.toLocaleString(undefined, options);
  } catch {
    return date.toISOString();
  }
}

/**
 * Whether the main agent's scheduled runs find a connection: one of its own that is
 * enabled, or, when it names none, the one chat takes (the first enabled). Unknown while
 * the connections have not loaded.
 */
export function scheduledRunsHaveConnection(
  agentConnectionIds: string[],
  connections: { id: string; enabled: boolean }[] | null,
): boolean | null {
  if (connections === null) return null;
  const enabled = connections.filter((c) => c.enabled);
  if (!agentConnectionIds.length) return enabled.length > 0;
  return agentConnectionIds.some((id) => enabled.some((c) => c.id === id));
}
