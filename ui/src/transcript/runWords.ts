// What a finished run tells the user in words: the notices it ended with, and a provider's
// refusal as the provider put it.
import type { ErrorKind, RunNotice } from "../bridge/types";
import { plural } from "../shared/format";

// Told on the reply: what happened without the user. Their own decisions (a command or a
// path refused, a path granted) show on the tool rows that asked for them.
const PATHS_SHOWN = 3;

/** The lines a run's notices give its reply and its task, one per thing that happened. */
export function runNoticeWords(notices: RunNotice[] | null | undefined): string[] {
  if (!notices?.length) return [];
  const of = (kind: RunNotice["kind"]) => [...new Set(notices.filter((n) => n.kind === kind).map((n) => n.message))];
  const lines: string[] = [];
  if (notices.some((n) => n.kind === "reply_cut"))
    lines.push("This reply may be cut short: the model's stream broke off in the middle of a message, and what was in it was lost.");
  for (const text of of("sandbox_unavailable")) lines.push(text);
  const paths = of("path_denied");
  for (const text of paths.slice(0, PATHS_SHOWN)) lines.push(`The agent was refused a file it asked for: ${text}`);
  if (paths.length > PATHS_SHOWN) lines.push(`The agent was refused ${plural(paths.length - PATHS_SHOWN, "more file")}.`);
  return lines;
}

interface HttpRefusal {
  before: string;
  status: number;
  reason: string;
  message: string | null;
}

const HTTP_ERROR = /^([\s\S]*?)HTTP (\d{3}) ([^:]*): ([\s\S]*)$/;
// The native side's own words ahead of a provider's answer, which the page's words replace.
const PLAIN_LEADS = ["provider request failed: ", "provider error: "];

function withoutLeads(text: string): string {
  for (let found = true; found; ) {
    found = false;
    for (const lead of PLAIN_LEADS)
      if (text.endsWith(lead)) {
        text = text.slice(0, -lead.length);
        found = true;
      }
  }
  return text;
}

/** The message a provider's error body gives, when it is JSON that holds one. */
function bodyMessage(body: string): string | null {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);
  const field = (v: unknown, key: string) => (v && typeof v === "object" ? (v as Record<string, unknown>)[key] : undefined);
  const error = field(value, "error");
  return text(field(error, "message")) ?? text(error) ?? text(field(value, "message")) ?? text(field(value, "detail"));
}

function httpRefusal(error: string): HttpRefusal | null {
  const m = HTTP_ERROR.exec(error);
  if (!m) return null;
  return { before: m[1], status: Number(m[2]), reason: m[3].trim(), message: bodyMessage(m[4].trim()) };
}

/**
 * A run's or a task's error as the page shows it: a provider's refusal whose body carries
 * a message is told in that message's words, a usage limit as one; any other text as it is.
 */
export function errorWords(error: string, kind?: ErrorKind | null): string {
  const refusal = httpRefusal(error);
  if (!refusal?.message) return error;
  const context = withoutLeads(refusal.before);
  const lead =
    kind === "rate_limited" || refusal.status === 429
      ? "The provider's usage limit was reached"
      : `The provider refused the request (${refusal.status}${refusal.reason ? ` ${refusal.reason}` : ""})`;
  return `${context}${lead}: ${refusal.message}`;
}
