// Pure rules of the workspace page and its header.
import type { AssistantRun, McpServerView, ShownArtifact, WorkspaceMemory, WorkspaceSnapshot } from "../bridge/types";
import { isActiveStatus, isFinishedStatus } from "../stores/sessionState";
import { errorWords } from "../transcript/runWords";

/**
 * The runs the Stop control may act on, newest knowledge first. The session's runs (kept by
 * the run events) and the runs the events report active are newer than the polled snapshot;
 * a run any source has seen end is over, since a run never becomes active again.
 */
export function activeRunsOf(
  snapshotRuns: AssistantRun[] | null | undefined,
  liveRuns: AssistantRun[] = [],
  liveActiveIds: string[] = [],
): string[] {
  const polled = snapshotRuns ?? [];
  const ended = new Set([...liveRuns, ...polled].filter((r) => isFinishedStatus(r.status)).map((r) => r.id));
  const ids = [
    ...liveRuns.filter((r) => isActiveStatus(r.status)).map((r) => r.id),
    ...liveActiveIds,
    ...polled.filter((r) => isActiveStatus(r.status)).map((r) => r.id),
  ].filter((id) => !ended.has(id));
  return [...new Set(ids)];
}

export function latestRun(runs: AssistantRun[]): AssistantRun | null {
  let best: AssistantRun | null = null;
  for (const run of runs) if (!best || (run.startedAt ?? 0) > (best.startedAt ?? 0)) best = run;
  return best;
}

/**
 * A failed run's error as the page shows it: a usage or rate limit by the kind stored with
 * it, never by its words (a run stored without a kind is a plain failure); a provider's
 * refusal in the words of its message.
 */
export function runErrorOf(run: AssistantRun | null): { text: string; isLimit: boolean } | null {
  if (!run || run.status !== "failed") return null;
  const text = (run.error ?? "").trim();
  return { text: text ? errorWords(text, run.errorKind) : "The run failed.", isLimit: run.errorKind === "rate_limited" };
}

/** A server view with the native side's last failure to reach it. */
export type McpServerStatus = McpServerView & { connectionError?: string | null };

/**
 * After a finished run: one notice per attached, enabled server that could not be reached,
 * since the run went on without its tools.
 */
export function mcpFailureNotices(run: AssistantRun | null, servers: McpServerStatus[], attachedIds: string[], disabledIds: string[]): string[] {
  if (!run || run.status === "queued" || run.status === "running" || run.status === "waiting_for_tool") return [];
  return servers
    .filter((s) => s.enabled && s.connectionError && attachedIds.includes(s.id) && !disabledIds.includes(s.id))
    .map((s) => `MCP server “${s.name}” is unavailable, so the last run went without its tools: ${s.connectionError}`);
}

/** Ctrl+C stops the active run only when nothing else wants it. */
export function isStopShortcut(
  e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean },
  hasSelection: boolean,
  insideTerminal: boolean,
): boolean {
  return (e.key === "c" || e.key === "C") && e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey && !hasSelection && !insideTerminal;
}

export function nextRunText(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return null;
  if (seconds <= 0) return "Due now";
  if (seconds < 60) return `In ${Math.floor(seconds)}s`;
  if (seconds < 3600) return `In ${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `In ${Math.floor(seconds / 3600)}h`;
  return `In ${Math.floor(seconds / 86400)}d`;
}

export function scheduleText(snapshot: WorkspaceSnapshot | null): string | null {
  if (!snapshot?.scheduleEnabled) return null;
  const kind = snapshot.scheduleKind;
  let base: string | null = null;
  if (kind?.type === "interval" && kind.intervalMinutes > 0) base = `every ${kind.intervalMinutes}m`;
  else if (kind?.type === "cron" && kind.expression?.trim()) base = `cron: ${kind.expression.trim()}`;
  const head = snapshot.schedulePaused ? "Paused" : "Periodic";
  return base ? `${head} · ${base}` : head;
}

export const RUN_STATUS_LABELS: Record<string, string> = {
  completed: "Completed",
  completed_with_warnings: "Warnings",
  failed: "Failed",
  running: "Running",
  queued: "Queued",
  cancelled: "Cancelled",
};

export const runStatusLabel = (status: string) => RUN_STATUS_LABELS[status] ?? status;

/** The entry a link inside a previewed file leads to. */
export function entryForPath(
  snapshot: WorkspaceSnapshot | null,
  path: string,
): { kind: "artifact" | "memory"; entry: ShownArtifact } {
  const artifact = snapshot?.artifacts?.find((a) => a.path === path);
  if (artifact) return { kind: "artifact", entry: artifact };
  const memory = snapshot?.memories?.find((m) => m.path === path);
  if (memory) return { kind: "memory", entry: memory };
  return {
    kind: "artifact",
    entry: { path, relativePath: path, name: path.slice(path.lastIndexOf("/") + 1), viewer: "", size: null, updatedAt: null, preview: null },
  };
}

export const isUnderPath = (candidate: string, path: string) => candidate === path || candidate.startsWith(`${path}/`);

export type PanelName = "agents" | "tasks" | "memories" | "artifacts";

export interface WorkspacePanelState {
  activePanel: PanelName | null;
  previewEntry: { kind: "artifact" | "memory"; entry: ShownArtifact | WorkspaceMemory } | null;
  viewingTask: import("../bridge/types").WorkspaceTask | null;
}

export const emptyPanelState: WorkspacePanelState = { activePanel: null, previewEntry: null, viewingTask: null };

export function choosePanel(state: WorkspacePanelState, panel: PanelName | null): WorkspacePanelState {
  if (panel === null) return emptyPanelState;
  return {
    activePanel: panel,
    previewEntry: panel === "memories" || panel === "artifacts" ? state.previewEntry : null,
    viewingTask: panel === "tasks" ? state.viewingTask : null,
  };
}

export function chatInset(bodyWidth: number, drawerOpen: boolean, panelWidth: number | null): number {
  if (panelWidth !== null) return Math.max(0, Math.min(1024 + 784 + 2 * panelWidth - bodyWidth, 392 + panelWidth));
  if (drawerOpen) return Math.max(0, Math.min(1024 + 784 - bodyWidth, 392));
  return 0;
}

export const previewPanelWidth = (bodyWidth: number) => Math.min(720, Math.max(360, bodyWidth - 812));

export const MIN_CHAT_WIDTH = 420;

/**
 * The right inset of the chat column for what is open over the body, never so large that
 * the column falls below its minimum width: in narrow windows the panels cover the rest.
 */
export function effectiveChatInset(bodyWidth: number, contentWidth: number, drawerOpen: boolean, sidePanelOpen: boolean): number {
  const wanted = chatInset(bodyWidth, drawerOpen || sidePanelOpen, sidePanelOpen ? previewPanelWidth(bodyWidth) : null);
  return Math.min(wanted, Math.max(0, contentWidth - MIN_CHAT_WIDTH));
}

/** Narrowest a side panel gets beside the chat column, as the preview's own clamp. */
export const NARROW_PANEL = 360;
/** Narrowest a side panel gets alone left of the drawer before it covers the drawer too. */
export const NARROW_COLUMN = 300;
const DRAWER_SPAN = 368; // the drawer's 360 px and the gap left of it
const PANEL_GAP = 8;
const CHAT_MAX = 1024;

/**
 * How the chat column and a side panel (file preview, task transcript) share the body, so
 * that no text lies under another and the composer, as wide as the column, never reaches
 * under the panel: "split" when both fit, the column at its 420 px minimum at least and the
 * panel at 360 px (the panel gives way first, then the column); "cover" when they do not,
 * the panel then taking the whole width left of the drawer and the column (so the composer)
 * keeping clear of the drawer; "full" when even that is too narrow, the panel over the
 * drawer too. In "cover" and "full" the conversation is hidden behind the panel.
 */
export interface SideLayout {
  mode: "none" | "split" | "cover" | "full";
  inset: number;
  panelWidth: number;
}

export function workspaceLayout(bodyWidth: number, contentWidth: number, drawerOpen: boolean, sidePanelOpen: boolean, maximized = false): SideLayout {
  if (!sidePanelOpen) return { mode: "none", inset: effectiveChatInset(bodyWidth, contentWidth, drawerOpen, false), panelWidth: 0 };
  const pad = Math.max(0, (bodyWidth - contentWidth) / 2);
  const room = bodyWidth - DRAWER_SPAN; // from the body's left edge to the panel's right edge
  if (room < NARROW_COLUMN + pad) return { mode: "full", inset: 0, panelWidth: bodyWidth };
  const panel = Math.min(previewPanelWidth(bodyWidth), room - pad - PANEL_GAP - MIN_CHAT_WIDTH);
  if (maximized || panel < NARROW_PANEL) return { mode: "cover", inset: effectiveChatInset(bodyWidth, contentWidth, true, false), panelWidth: room };
  // The widest column whose right edge stays clear of the panel; a column wider than its
  // maximum is centred in what it is given, so it may be given more.
  const clear = room - panel - PANEL_GAP - pad;
  const widest = clear <= CHAT_MAX ? clear : 2 * clear - CHAT_MAX;
  const needed = Math.max(0, contentWidth - widest);
  const wanted = Math.min(chatInset(bodyWidth, true, panel), Math.max(0, contentWidth - MIN_CHAT_WIDTH));
  return { mode: "split", inset: Math.max(needed, wanted), panelWidth: panel };
}
