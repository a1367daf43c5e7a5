// Delegated tasks as the workspace page shows them.
import type { WorkspaceTask } from "../bridge/types";

const STATUS_LABELS: Record<string, string> = {
  queued: "Queued",
  running: "Running",
  completed: "Completed",
  failed: "Failed",
  blocked: "Blocked",
};

export const taskStatusLabel = (status: string) => STATUS_LABELS[status] ?? status;

export function taskSummaryLine(task: WorkspaceTask): string | null {
  for (const text of [task.error, task.resultSummary, task.instructions]) if (text) return text;
  return null;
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
  return `${count} ${count === 1 ? "task" : "tasks"} need attention`;
}
