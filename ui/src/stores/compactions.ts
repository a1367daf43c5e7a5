// The compactions the user asked for (`/compact`), by session, as the events and the
// reads of the native side tell them: under way since when, or how the last one ended.
// No run holds a compaction, so nothing else on the page knows of it.
import { create } from "zustand";
import type { AssistantEventEnvelope, CompactionEndStatus } from "../bridge/types";

export interface CompactionView {
  running: boolean;
  startedAt: number | null;
  /** How the last one ended, while nobody on this page awaited it (a reload, another tab). */
  ended: { status: CompactionEndStatus; error: string | null } | null;
  /** A compaction this page started: its command's answer says how it ended. */
  awaited: boolean;
}

export type Compactions = Readonly<Record<string, CompactionView>>;

const IDLE: CompactionView = { running: false, startedAt: null, ended: null, awaited: false };

export function compactionOf(all: Compactions, sessionId: string | null | undefined): CompactionView {
  return (sessionId && all[sessionId]) || IDLE;
}

function patch(all: Compactions, sessionId: string, change: Partial<CompactionView>): Compactions {
  return { ...all, [sessionId]: { ...compactionOf(all, sessionId), ...change } };
}

export function applyCompactionEvent(all: Compactions, envelope: AssistantEventEnvelope): Compactions {
  const event = envelope?.event;
  const sessionId = envelope?.sessionId;
  if (!event || !sessionId) return all;
  if (event.type === "compaction_started")
    return patch(all, sessionId, { running: true, startedAt: event.payload?.started_at ?? null, ended: null });
  if (event.type === "compaction_ended") {
    const view = compactionOf(all, sessionId);
    const ended = view.awaited ? null : { status: event.payload?.status ?? "completed", error: event.payload?.error ?? null };
    return patch(all, sessionId, { running: false, startedAt: null, ended });
  }
  return all;
}

/** What a read of the native side says, unless events have told more meanwhile. */
export function applyCompactionRead(all: Compactions, sessionId: string, running: boolean, startedAt: number | null): Compactions {
  const view = compactionOf(all, sessionId);
  if (view.running === running) return all;
  return patch(all, sessionId, { running, startedAt: running ? startedAt : null });
}

/** The words for an ending nobody on this page awaited. */
export function compactionEndText(ended: NonNullable<CompactionView["ended"]>): string {
  switch (ended.status) {
    case "completed":
      return "The conversation was compacted.";
    case "nothing_to_compact":
      return "There was not enough history to compact.";
    case "cancelled":
      return "The compaction was stopped; nothing was stored.";
    case "failed":
      return ended.error ? `The compaction failed: ${ended.error}` : "The compaction failed.";
  }
}

export const useCompactionStore = create<{ bySession: Compactions }>(() => ({ bySession: {} }));

export const compactionStore = {
  apply: (envelope: AssistantEventEnvelope) =>
    useCompactionStore.setState((s) => {
      const next = applyCompactionEvent(s.bySession, envelope);
      return next === s.bySession ? s : { bySession: next };
    }),
  read: (sessionId: string, running: boolean, startedAt: number | null) =>
    useCompactionStore.setState((s) => {
      const next = applyCompactionRead(s.bySession, sessionId, running, startedAt);
      return next === s.bySession ? s : { bySession: next };
    }),
  /** This page asks for a compaction: shown under way at once, its answer awaited here. */
  begin: (sessionId: string) =>
    useCompactionStore.setState((s) => ({
      bySession: patch(s.bySession, sessionId, { running: true, startedAt: Date.now(), ended: null, awaited: true }),
    })),
  /** The page's own request answered: it has ended, whatever the events said. */
  finish: (sessionId: string) =>
    useCompactionStore.setState((s) => ({ bySession: patch(s.bySession, sessionId, { running: false, startedAt: null, awaited: false }) })),
  dismiss: (sessionId: string) =>
    useCompactionStore.setState((s) => ({ bySession: patch(s.bySession, sessionId, { ended: null }) })),
};
