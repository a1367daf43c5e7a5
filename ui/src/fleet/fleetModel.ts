// Pure rules of the fleet layout and the workspace rail.
import type {
  AssistantEventEnvelope,
  AttentionPayload,
  ScheduleKind,
  WorkspaceBroken,
  WorkspaceListItem,
} from "../bridge/types";

const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export interface FleetCounters {
  total: number;
  periodic: number;
  running: number;
  attention: number;
}

export function fleetCounters(
  workspaces: WorkspaceListItem[],
  activeRuns: Record<string, number>,
  pending: Record<string, number>,
): FleetCounters {
  return {
    total: workspaces.length,
    periodic: workspaces.filter((w) => w.scheduleEnabled === true).length,
    running: workspaces.filter((w) => n(w.runningTaskCount) > 0 || n(activeRuns[w.id]) > 0).length,
    attention: workspaces.filter((w) => n(w.attentionTaskCount) > 0 || n(pending[w.id]) > 0).length,
  };
}

export const workspaceWord = (total: number) => (total === 1 ? "workspace" : "workspaces");

/** Applies one attention event to a map of pending counts. */
export function applyAttention(map: Record<string, number>, payload: Partial<AttentionPayload> | null | undefined): Record<string, number> {
  if (!payload || typeof payload.pendingCount !== "number") return map;
  const key = payload.workspaceId ?? "__null";
  if (payload.pendingCount <= 0) {
    if (!(key in map)) return map;
    const { [key]: _gone, ...rest } = map;
    return rest;
  }
  if (map[key] === payload.pendingCount) return map;
  return { ...map, [key]: payload.pendingCount };
}

const QUESTION_CHANGES = new Set(["ask_user_requested", "ask_user_resolved", "run_completed", "run_failed", "run_cancelled"]);

/** Whether a session event may change which questions wait: one asked, answered, or its run ended. */
export function changesPendingQuestions(envelope: AssistantEventEnvelope | null | undefined): boolean {
  const type = envelope?.event?.type;
  return typeof type === "string" && QUESTION_CHANGES.has(type);
}

export function sumCounts(a: Record<string, number>, b: Record<string, number>): Record<string, number> {
  const out: Record<string, number> = { ...a };
  for (const [key, value] of Object.entries(b)) out[key] = (out[key] ?? 0) + value;
  return out;
}

/** What a broken workspace's mark says: the configuration file and why it cannot be used. */
export function brokenText(broken: WorkspaceBroken): string {
  if (broken.kind === "otherWorkspace") return `Its folder holds another workspace: ${broken.path}\n${broken.error}`;
  return `Its configuration file cannot be read: ${broken.path}\n${broken.error}`;
}

/** The most recently updated workspace; ties go to the first in the list. */
export function mostRecentWorkspace(workspaces: WorkspaceListItem[]): WorkspaceListItem | null {
  let best: WorkspaceListItem | null = null;
  for (const w of workspaces) if (!best || n(w.updatedAt) > n(best.updatedAt)) best = w;
  return best;
}

export type ActivityState = "idle" | "running" | "attention" | "critical";
export const ACTIVITY_LABELS: Record<ActivityState, string> = {
  idle: "Idle",
  running: "Running",
  attention: "Needs attention",
  critical: "Failed task",
};

export interface RailRow {
  workspace: WorkspaceListItem;
  running: boolean;
  needsAttention: boolean;
  attentionNumber: number;
  activity: ActivityState;
  scheduleLine: string | null;
  unread: boolean;
  initial: string;
}

export function scheduleSummaryLabel(kind: ScheduleKind | null | undefined): string | null {
  if (!kind) return null;
  if (kind.type === "interval" && Number.isFinite(kind.intervalMinutes) && kind.intervalMinutes > 0)
    return `every ${kind.intervalMinutes}m`;
  if (kind.type === "cron" && typeof kind.expression === "string" && kind.expression.trim())
    return `cron: ${kind.expression.trim()}`;
  return null;
}

export function railRow(
  w: WorkspaceListItem,
  selectedId: string | null,
  attention: Record<string, number>,
  activeRuns: Record<string, number>,
): RailRow {
  const pending = n(attention[w.id]);
  const failed = n(w.failedTaskCount);
  const blocked = n(w.blockedTaskCount);
  const running = n(w.runningTaskCount) > 0 || n(activeRuns[w.id]) > 0;
  const activity: ActivityState =
    failed > 0 ? "critical" : pending > 0 || blocked > 0 ? "attention" : running ? "running" : "idle";
  const summary = scheduleSummaryLabel(w.scheduleKind);
  let scheduleLine: string | null = null;
  if (w.scheduleEnabled) scheduleLine = w.schedulePaused ? (summary ? `Paused · ${summary}` : "Paused") : summary ?? "Scheduled";
  const title = (w.title ?? "").trim();
  return {
    workspace: w,
    running,
    needsAttention: pending > 0 || failed > 0 || blocked > 0,
    attentionNumber: pending + failed + blocked,
    activity,
    scheduleLine,
    unread: w.unread === true && w.id !== selectedId,
    initial: title ? title[0].toUpperCase() : "?",
  };
}

export interface RailSection {
  name: "Needs attention" | "Starred" | "Recent";
  rows: RailRow[];
}

export function railSections(
  workspaces: WorkspaceListItem[],
  opts: { filter: string; collapsed: boolean; selectedId: string | null; attention: Record<string, number>; activeRuns: Record<string, number> },
): RailSection[] {
  const sorted = workspaces
    .map((w, index) => ({ w, index }))
    .sort((a, b) => n(b.w.updatedAt) - n(a.w.updatedAt) || a.index - b.index)
    .map((x) => x.w);
  const filter = opts.filter.trim().toLowerCase();
  const kept = !opts.collapsed && filter ? sorted.filter((w) => (w.title ?? "").toLowerCase().includes(filter)) : sorted;
  const sections: RailSection[] = [
    { name: "Needs attention", rows: [] },
    { name: "Starred", rows: [] },
    { name: "Recent", rows: [] },
  ];
  for (const w of kept) {
    const row = railRow(w, opts.selectedId, opts.attention, opts.activeRuns);
    if (row.needsAttention) sections[0].rows.push(row);
    else if (w.starred) sections[1].rows.push(row);
    else sections[2].rows.push(row);
  }
  return sections.filter((s) => s.rows.length);
}

export function showSectionHeadings(sections: RailSection[], collapsed: boolean): boolean {
  if (collapsed) return false;
  return sections.length > 1 || (sections.length === 1 && sections[0].name !== "Recent");
}

export function parseArtifactDrag(raw: string): { workspaceId: string; path: string; kind: string; name: string } | null {
  try {
    const value = JSON.parse(raw);
    if (
      value &&
      typeof value === "object" &&
      typeof value.path === "string" &&
      typeof value.workspaceId === "string" &&
      typeof value.kind === "string" &&
      typeof value.name === "string"
    )
      return value;
  } catch {
    return null;
  }
  return null;
}
