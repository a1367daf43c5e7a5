// The live stores: `assistant-store` (sessions) and `ActiveRunStore`, with the event listener.
import { useEffect } from "react";
import { create } from "zustand";
import { listen } from "../bridge/transport";
import type {
  AssistantEventEnvelope,
  AssistantMessage,
  AssistantMessageCursor,
  AssistantRun,
  AssistantSession,
  AssistantToolCall,
} from "../bridge/types";
import * as ops from "./sessionState";
import { activeRunCounts, markRunEnded, markRunStarted, type ActiveRuns } from "./activeRuns";
import { applyAssistantEvent } from "./applyAssistantEvent";
import { applyReplyEvent, noAnnouncements, type ReplyAnnouncements } from "./replyAnnouncements";
import { revealWhole } from "../markdown/useStreamingReveal";
import { applyMcpServerEvent, noServerStarts, noteServerStart, type McpServerStart, type McpServerStarts } from "./mcpServerStarts";

export const useAssistantStore = create<ops.StoreState>(() => ops.emptyStore);
export const useActiveRunStore = create<{ activeRunsByWorkspace: ActiveRuns }>(() => ({ activeRunsByWorkspace: {} }));
/** How the configured MCP servers' starts went, as the runs report them (mcpServerStarts.ts). */
export const useMcpServerStartStore = create<{ starts: McpServerStarts }>(() => ({ starts: noServerStarts }));
/** The finished replies a screen reader is told about (replyAnnouncements.ts). */
export const useReplyAnnouncementStore = create<{ bySession: ReplyAnnouncements }>(() => ({ bySession: noAnnouncements }));
export const mcpServerStartStore = {
  note: (serverId: string, start: McpServerStart) =>
    useMcpServerStartStore.setState((s) => ({ starts: noteServerStart(s.starts, serverId, start) })),
  forget: (serverIds: string[]) => {
    if (!serverIds.length) return;
    useMcpServerStartStore.setState((s) => {
      const starts = { ...s.starts };
      for (const id of serverIds) delete starts[id];
      return { starts };
    });
  },
};

// Streamed deltas come in bursts far faster than frames (a reply the native side has whole
// may arrive as thousands of events in a few milliseconds): they are applied as they come
// but shown once a frame, so the page's work per delta is not what paces the reply. Any
// other event or change shows them first, so nothing sees them out of order.
let unshown: ops.StoreState | null = null;
// Readers see every delta that has come, shown or not; views are told once a frame.
const shownState = useAssistantStore.getState;
useAssistantStore.getState = () => unshown ?? shownState();
let showFrame = 0;
let showTimer: ReturnType<typeof setTimeout> | null = null;
// Frames do not come while the page is hidden; the deltas are shown within this anyway.
const SHOW_AT_LATEST_MS = 100;

export function showStreamedDeltas(): void {
  if (showFrame && typeof cancelAnimationFrame === "function") cancelAnimationFrame(showFrame);
  if (showTimer) clearTimeout(showTimer);
  showFrame = 0;
  showTimer = null;
  if (!unshown) return;
  const next = unshown;
  unshown = null;
  useAssistantStore.setState(next, true);
}

function holdDelta(next: ops.StoreState): void {
  unshown = next;
  if (showTimer) return;
  if (typeof requestAnimationFrame === "function") showFrame = requestAnimationFrame(showStreamedDeltas);
  showTimer = setTimeout(showStreamedDeltas, SHOW_AT_LATEST_MS);
}

const current = () => {
  showStreamedDeltas();
  return useAssistantStore.getState();
};

const update = (change: (s: ops.StoreState) => ops.StoreState) => {
  const before = current();
  const after = change(before);
  if (after !== before) useAssistantStore.setState(after, true);
};

const DELTAS = new Set(["assistant_delta", "assistant_thinking_delta"]);

export const assistantStore = {
  get: current,
  setActiveSessionForTab: (tabId: string, sessionId: string) => update((s) => ops.setActiveSessionForTab(s, tabId, sessionId)),
  getActiveSessionForTab: (tabId: string): string | null => useAssistantStore.getState().activeSessionByTab[tabId] ?? null,
  initSession: (session: AssistantSession) => update((s) => ops.initSession(s, session)),
  addMessage: (sessionId: string, message: AssistantMessage) => update((s) => ops.addMessage(s, sessionId, message)),
  removeMessage: (sessionId: string, messageId: string) => update((s) => ops.removeMessage(s, sessionId, messageId)),
  clearRecoverablePrompt: (sessionId: string) => update((s) => ops.clearRecoverablePrompt(s, sessionId)),
  markMessageQueued: (sessionId: string, messageId: string) => update((s) => ops.markMessageQueued(s, sessionId, messageId)),
  markQueuedMessagesDelivered: (sessionId: string, ids: string[]) =>
    update((s) => ops.markQueuedMessagesDelivered(s, sessionId, ids)),
  prependMessagePage: (
    sessionId: string,
    messages: AssistantMessage[],
    toolCalls: AssistantToolCall[],
    cursor: AssistantMessageCursor | null | undefined,
    hasMore: boolean,
    totalCount?: number,
  ) => update((s) => ops.prependMessagePage(s, sessionId, messages, toolCalls, cursor, hasMore, totalCount)),
  setOlderMessagesLoading: (sessionId: string, loading: boolean) =>
    update((s) => ops.setOlderMessagesLoading(s, sessionId, loading)),
  loadSessionData: (sessionId: string, data: ops.SessionData) => update((s) => ops.loadSessionData(s, sessionId, data)),
  removeSession: (sessionId: string) => update((s) => ops.removeSession(s, sessionId)),
  settleRunStatuses: (sessionId: string, runs: AssistantRun[]) => update((s) => ops.settleRunStatuses(s, sessionId, runs)),
  /**
   * The session's waiting question as a read of the native side found it, shown unless the
   * session shows one already or its resolution has arrived meanwhile (the read is older).
   */
  restoreAskUserPending: (sessionId: string, pending: ops.PendingAskUser | null | undefined) => {
    if (!pending || resolvedAskUserIds.has(pending.pendingId)) return;
    update((s) => (s.sessions[sessionId] && !s.sessions[sessionId].pendingAskUser ? ops.setAskUserPending(s, sessionId, pending) : s));
  },
};

// Questions whose resolution has arrived, newest last, bounded: a read of the native side
// that raced a resolution must not show the question again.
const RESOLVED_KEPT = 200;
const resolvedAskUserIds = new Set<string>();
function noteResolvedAskUser(pendingId: unknown): void {
  if (typeof pendingId !== "string") return;
  resolvedAskUserIds.delete(pendingId);
  resolvedAskUserIds.add(pendingId);
  if (resolvedAskUserIds.size > RESOLVED_KEPT) resolvedAskUserIds.delete(resolvedAskUserIds.values().next().value as string);
}

// Events applied per session, so a re-read can tell whether events overtook it.
const eventCounts = new Map<string, number>();
export const sessionEventCount = (sessionId: string) => eventCounts.get(sessionId) ?? 0;

export const activeRunStore = {
  markRunStarted: (workspaceId: string, runId: string) =>
    useActiveRunStore.setState((s) => {
      const next = markRunStarted(s.activeRunsByWorkspace, workspaceId, runId);
      return next === s.activeRunsByWorkspace ? s : { activeRunsByWorkspace: next };
    }),
  markRunEnded: (workspaceId: string, runId: string) =>
    useActiveRunStore.setState((s) => {
      const next = markRunEnded(s.activeRunsByWorkspace, workspaceId, runId);
      return next === s.activeRunsByWorkspace ? s : { activeRunsByWorkspace: next };
    }),
};

export function dispatchAssistantEvent(envelope: AssistantEventEnvelope): void {
  if (envelope.sessionId) eventCounts.set(envelope.sessionId, sessionEventCount(envelope.sessionId) + 1);
  if (envelope.event?.type === "ask_user_resolved") noteResolvedAskUser((envelope.event.payload as { pending_id?: unknown } | null)?.pending_id);
  const delta = DELTAS.has(envelope.event?.type as string);
  if (!delta) showStreamedDeltas();
  const before = { sessions: useAssistantStore.getState(), activeRuns: useActiveRunStore.getState().activeRunsByWorkspace };
  const after = applyAssistantEvent(before, envelope);
  if (after.sessions !== before.sessions) {
    if (delta) holdDelta(after.sessions);
    else useAssistantStore.setState(after.sessions, true);
  }
  if (after.activeRuns !== before.activeRuns) useActiveRunStore.setState({ activeRunsByWorkspace: after.activeRuns });
  const starts = useMcpServerStartStore.getState().starts;
  const nextStarts = applyMcpServerEvent(starts, envelope, Date.now());
  if (nextStarts !== starts) useMcpServerStartStore.setState({ starts: nextStarts });
  // A stopped run's reply shows what had arrived at once.
  if (envelope.event?.type === "run_cancelled" && envelope.sessionId) revealWhole(envelope.sessionId);
  const announced = useReplyAnnouncementStore.getState().bySession;
  const nextAnnounced = applyReplyEvent(announced, envelope);
  if (nextAnnounced !== announced) useReplyAnnouncementStore.setState({ bySession: nextAnnounced });
}

/** Keeps the stores subscribed to "assistant://event" while the caller is mounted. */
export function useAssistantEvents(): void {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let ended = false;
    listen<AssistantEventEnvelope>("assistant://event", ({ payload }) => {
      if (payload && typeof payload === "object" && payload.event) dispatchAssistantEvent(payload);
    }).then((unlisten) => {
      if (ended) unlisten();
      else stop = unlisten;
    });
    return () => {
      ended = true;
      stop?.();
    };
  }, []);
}

export function useActiveRunCounts(): Record<string, number> {
  const runs = useActiveRunStore((s) => s.activeRunsByWorkspace);
  return activeRunCounts(runs);
}
