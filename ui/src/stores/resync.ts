// After the event socket comes back, what the page shows is read again: the events sent
// while it was down are lost, and a session would otherwise stay "streaming" for good.
import { useEffect } from "react";
import * as api from "../bridge/commands";
import { onReconnect } from "../bridge/transport";
import type { AssistantMessage, AssistantRun, MessagePage, WorkspaceSnapshot } from "../bridge/types";
import { activeRunStore, assistantStore, sessionEventCount, useActiveRunStore } from "./assistantStore";
import { isActiveStatus, isFinishedStatus } from "./sessionState";
import { reportFailure } from "../layout/sessionEnded";

export interface ResyncSource {
  snapshot(workspaceId: string): Promise<WorkspaceSnapshot>;
  messagesPage(sessionId: string): Promise<MessagePage>;
  runs(sessionId: string): Promise<AssistantRun[]>;
}

const TAB_PREFIX = "workspace:";
const ATTEMPTS = 3;

/** Runs the client believes active, set right for the runs just read of one workspace. */
function reconcileActiveRuns(workspaceId: string, runs: AssistantRun[]): void {
  for (const run of runs) {
    if (isActiveStatus(run.status)) activeRunStore.markRunStarted(workspaceId, run.id);
    else if (isFinishedStatus(run.status)) activeRunStore.markRunEnded(workspaceId, run.id);
  }
}

function textLength(m: AssistantMessage): number {
  let n = 0;
  for (const part of Array.isArray(m.content) ? m.content : []) {
    const text = (part as { text?: unknown }).text;
    if (typeof text === "string") n += text.length;
  }
  return n;
}

/** The loaded copy of an assistant message when it holds more than the read one: a reply only grows. */
function newerOf(read: AssistantMessage, loaded: AssistantMessage[]): AssistantMessage {
  if (read.role !== "assistant") return read;
  const mine = loaded.find((m) => m.id === read.id);
  return mine && textLength(mine) > textLength(read) ? mine : read;
}

async function resyncSession(source: ResyncSource, sessionId: string, queued: string[] | undefined): Promise<void> {
  for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
    if (!assistantStore.get().sessions[sessionId]) return;
    const seen = sessionEventCount(sessionId);
    const [page, runs] = await Promise.all([source.messagesPage(sessionId), source.runs(sessionId)]);
    const before = assistantStore.get().sessions[sessionId];
    if (!before) return;
    const overtaken = sessionEventCount(sessionId) !== seen;
    // Events overtook the reads: they are newer, so read again; the last try keeps what
    // the events brought and leaves the streaming state to them.
    if (overtaken && attempt < ATTEMPTS) continue;
    // A reply that completed (or grew) by events during the read is newer than the read's.
    const messages = (page.messages ?? []).map((m) => (overtaken ? newerOf(m, before.messages) : m));
    const inPage = new Set(messages.map((m) => m.id));
    const newest = messages.length ? messages[messages.length - 1].createdAt : -Infinity;
    const late = before.messages.filter((m) => !inPage.has(m.id) && m.createdAt >= newest);
    const readRuns = overtaken
      ? [...runs.filter((r) => !before.runs.some((b) => b.id === r.id)), ...before.runs]
      : runs;
    assistantStore.loadSessionData(sessionId, {
      session: before.session,
      messages: [...messages, ...late],
      runs: readRuns,
      toolCalls: page.toolCalls ?? [],
      cursor: page.nextCursor ?? null,
      hasMore: !!page.hasMore,
      totalCount: page.totalCount,
    });
    if (queued) {
      const gone = before.queuedMessageIds.filter((id) => !queued.includes(id));
      if (gone.length) assistantStore.markQueuedMessagesDelivered(sessionId, gone);
    }
    if (!overtaken) assistantStore.settleRunStatuses(sessionId, runs);
    const workspaceId = before.session.context?.workspaceId;
    if (workspaceId) reconcileActiveRuns(workspaceId, runs);
    return;
  }
}

/** Reads again the sessions shown in a tab or believed streaming, and the active runs. */
export async function resyncAfterReconnect(source: ResyncSource): Promise<void> {
  const store = assistantStore.get();
  const workspaces = new Set<string>(Object.keys(useActiveRunStore.getState().activeRunsByWorkspace));
  for (const tab of Object.keys(store.activeSessionByTab)) if (tab.startsWith(TAB_PREFIX)) workspaces.add(tab.slice(TAB_PREFIX.length));
  const sessions = new Set<string>(Object.values(store.activeSessionByTab));
  for (const [id, s] of Object.entries(store.sessions)) if (s.isStreaming) sessions.add(id);

  const queuedBySession = new Map<string, string[]>();
  await Promise.all(
    [...workspaces].map(async (workspaceId) => {
      try {
        const snapshot = await source.snapshot(workspaceId);
        reconcileActiveRuns(workspaceId, snapshot.runs ?? []);
        if (snapshot.session) {
          queuedBySession.set(snapshot.session.id, snapshot.queuedMessageIds ?? []);
          assistantStore.restoreAskUserPending(snapshot.session.id, snapshot.pendingAskUser);
        }
      } catch (error) {
        reportFailure("[assistant-store] Failed to read the workspace again after reconnecting:", error);
      }
    }),
  );
  await Promise.all(
    [...sessions].map((id) =>
      resyncSession(source, id, queuedBySession.get(id)).catch((error) =>
        reportFailure("[assistant-store] Failed to read the session again after reconnecting:", error),
      ),
    ),
  );
}

const bridgeSource: ResyncSource = {
  snapshot: (workspaceId) => api.workspaceGetSnapshot(workspaceId, { includeSessionPayload: false }),
  messagesPage: (sessionId) => api.assistantLoadSessionMessagesPage({ sessionId, before: null, limit: 100, includeAncestors: true }),
  runs: (sessionId) => api.assistantListRuns(sessionId),
};

/** Started once by the root layout, beside the event listener. */
export function useResyncAfterReconnect(): void {
  useEffect(() => onReconnect(() => void resyncAfterReconnect(bridgeSource)), []);
}
