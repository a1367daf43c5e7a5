// The line above the composer while a compaction the user asked for runs (with its Stop),
// and how one ended that nobody on this page awaited (after a reload, from another tab).
import { useEffect, useState } from "react";
import * as api from "../bridge/commands";
import { listen, onReconnect } from "../bridge/transport";
import type { AssistantEventEnvelope } from "../bridge/types";
import { compactionEndText, compactionOf, compactionStore, useCompactionStore } from "../stores/compactions";
import { reportFailure } from "../layout/sessionEnded";

/** Keeps the compaction store on "assistant://event" while the caller is mounted. */
export function useCompactionEvents(): void {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let ended = false;
    listen<AssistantEventEnvelope>("assistant://event", ({ payload }) => {
      if (payload && typeof payload === "object" && payload.event) compactionStore.apply(payload);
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

/** The session's compaction as the page knows it, read again when the page (re)connects. */
export function useCompaction(sessionId: string | undefined) {
  useEffect(() => {
    if (!sessionId) return;
    const read = () =>
      api
        .assistantCompactionState(sessionId)
        .then((state) => compactionStore.read(sessionId, state.running, state.startedAt ?? null))
        .catch((error) => reportFailure("[CompactionNotice] Failed to read the compaction state:", error));
    void read();
    return onReconnect(() => void read());
  }, [sessionId]);
  return useCompactionStore((s) => compactionOf(s.bySession, sessionId));
}

export function CompactionNotice({ sessionId }: { sessionId: string | undefined }) {
  const view = useCompaction(sessionId);
  const [stopping, setStopping] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!view.running) setStopping(false);
  }, [view.running]);

  const stop = async () => {
    if (!sessionId || stopping) return;
    setStopping(true);
    setError("");
    try {
      await api.assistantCancelCompaction(sessionId);
    } catch (e) {
      setStopping(false);
      setError(e instanceof Error && e.message ? e.message : "Failed to stop the compaction.");
    }
  };

  let body: React.ReactNode = null;
  if (view.running) {
    body = (
      <>
        <span className="mcp-badge-spinner" aria-hidden="true" />
        <span className="context-notice-text">{stopping ? "Stopping the compaction…" : "Compacting the conversation…"}</span>
        <button type="button" className="btn btn-small" disabled={stopping} onClick={() => void stop()}>
          Stop
        </button>
      </>
    );
  } else if (view.ended && sessionId) {
    body = (
      <>
        <span className="context-notice-text">{compactionEndText(view.ended)}</span>
        <button type="button" className="btn btn-small" onClick={() => compactionStore.dismiss(sessionId)}>
          Dismiss
        </button>
      </>
    );
  }
  return (
    <div className={`context-notice compaction-notice${view.ended?.status === "failed" ? " context-notice-unavailable" : ""}`} role="status">
      {body}
      {error ? <span className="context-notice-text output-error">{error}</span> : null}
    </div>
  );
}
