// Small text formats shared by several views.

export function formatRelativeAge(time: number | null | undefined, now = Date.now()): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return "Never";
  const seconds = Math.max(0, Math.floor((now - time) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

export function formatCount(count: number, capped = false, locale?: string): string {
  return capped ? `${count.toLocaleString(locale)}+` : String(count);
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local hour and minute, both two-digit; empty without a time. */
export function formatClock(time: number | null | undefined): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return "";
  const d = new Date(time);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Short local date: month name, day, hour and minute. */
export function formatShortDate(time: number | null | undefined, locale?: string): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return "";
  const d = new Date(time);
  const month = d.toLocaleString(locale, { month: "short" });
  return `${month} ${two(d.getDate())}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Elapsed time as minutes, a colon and two-digit seconds; negative counts as 0. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${two(total % 60)}`;
}

export function plural(count: number, singular: string, pluralForm = `${singular}s`): string {
  return `${count} ${count === 1 ? singular : pluralForm}`;
}
