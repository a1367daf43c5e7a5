// Delegated tasks as the workspace page shows them.
import type { WorkspaceTask } from "../bridge/types";
import { errorWords, runNoticeWords } from "../transcript/runWords";
import { plural } from "../shared/format";

const STATUS_LABELS: Record<string, string> = {
  queued: "Queued",
  running: "Running",
  completed: "Completed",
  failed: "Failed",
  blocked: "Blocked",
};

export const taskStatusLabel = (status: string) => STATUS_LABELS[status] ?? status;

export function taskSummaryLine(task: WorkspaceTask): string | null {
  if (task.error) return errorWords(task.error, task.runErrorKind);
  for (const text of [task.resultSummary, task.instructions]) if (text) return text;
  return null;
}

/** A task's status as its chip says it, with what its run ended with: a usage limit, or notices. */
export function taskStatusShown(task: WorkspaceTask): { label: string; tone: string; notices: string[] } {
  const notices = runNoticeWords(task.runNotices);
  if (task.status === "failed" && task.runErrorKind === "rate_limited") return { label: "Usage limit", tone: "limit", notices };
  if (task.status === "completed" && notices.length) return { label: "Completed with warnings", tone: "warnings", notices };
  return { label: taskStatusLabel(task.status), tone: task.status, notices };
}

export function taskNeedsAttention(task: WorkspaceTask): boolean {
  return (task.status === "blocked" || task.status === "failed") && !task.attentionAcknowledgedAt && !task.userResponseAt;
}

export function formatRelativeAge(at: number | null | undefined, now = Date.now()): string {
  if (!at) return "Never";
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function attentionHeadline(count: number): string {
  return `${plural(count, "task")} ${count === 1 ? "needs" : "need"} attention`;
}
