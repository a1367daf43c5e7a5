// Keeps the shown workspace's snapshot, read on arrival, every few seconds and on the signals
// that say it changed, and brings its session's messages into the store when they lag.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { errorText } from "../bridge/errors";
import { CommandFailure, onReconnect } from "../bridge/transport";
import type { WorkspaceSnapshot } from "../bridge/types";
import { noteCallFailure } from "../layout/sessionEnded";
import { WORKSPACE_SETTINGS_CHANGED } from "../signals/pageSignals";
import { coalesced } from "../shared/coalesce";
import { assistantStore, sessionEventCount } from "../stores/assistantStore";
import { setWorkspaceUnreachable } from "../stores/unreachableWorkspaces";
import { readSession, readSnapshot, takeEarlyReads } from "./workspaceReads";

const POLL_MS = 5000;

export interface WorkspaceSnapshotState {
  /** The last snapshot read, possibly of the workspace shown before. */
  snapshot: WorkspaceSnapshot | null;
  /** The snapshot when it is the shown workspace's. */
  ownSnapshot: WorkspaceSnapshot | null;
  setSnapshot: Dispatch<SetStateAction<WorkspaceSnapshot | null>>;
  loading: boolean;
  error: string;
  setError: (error: string) => void;
  /** The address never gave a snapshot, only a failure. */
  unreachable: boolean;
  /** The last failure said the workspace is not where it was (its folder is gone). */
  notFound: boolean;
  /** Reads the snapshot again; a quiet read waits for the one under way. */
  refresh: (showLoading: boolean) => Promise<void>;
}

export function useWorkspaceSnapshot(workspaceId: string): WorkspaceSnapshotState {
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [notFound, setNotFound] = useState(false);
  const loadedUpdatedAt = useRef<number | null>(null);
  // The session's events applied when its messages were last read (or found followed).
  const loadedEvents = useRef(0);
  const shown = useRef(workspaceId);
  shown.current = workspaceId;

  const load = useCallback(async (showLoading: boolean) => {
    const id = shown.current;
    if (showLoading) setLoading(true);
    // The first read of the workspace the page opened on may have begun before the page.
    const early = takeEarlyReads(id);
    try {
      const next = await (early?.snapshot ?? readSnapshot(id));
      if (shown.current !== id) return;
      setSnapshot((previous) =>
        previous ? { ...next, messages: previous.messages ?? [], toolCalls: previous.toolCalls ?? [] } : next,
      );
      setError("");
      setNotFound(false);
      const s = next.session;
      if (s) {
        assistantStore.setActiveSessionForTab(`workspace:${id}`, s.id);
        const known = assistantStore.get().sessions[s.id];
        const changed = s.updatedAt !== loadedUpdatedAt.current && !known?.isStreaming;
        // The session's events brought its changes into the store as they happened: the
        // messages are read again only for a change that came without them.
        const followed = !!known && loadedUpdatedAt.current !== null && sessionEventCount(s.id) !== loadedEvents.current;
        if (known && changed && followed) {
          loadedUpdatedAt.current = s.updatedAt;
          loadedEvents.current = sessionEventCount(s.id);
        } else if (!known || changed) {
          const begun = early ? await early.session : null;
          const { page, runs, events } = begun?.sessionId === s.id ? begun : await readSession(s.id);
          if (shown.current !== id) return;
          assistantStore.loadSessionData(s.id, {
            session: s,
            messages: page.messages ?? [],
            runs: runs ?? [],
            toolCalls: page.toolCalls ?? [],
            queuedMessageIds: next.queuedMessageIds ?? [],
            cursor: page.nextCursor ?? null,
            hasMore: !!page.hasMore,
            totalCount: page.totalCount,
          });
          loadedUpdatedAt.current = s.updatedAt;
          loadedEvents.current = events;
        }
        // The store lives in memory: after a reload only the native side knows the question.
        assistantStore.restoreAskUserPending(s.id, next.pendingAskUser);
      }
    } catch (e) {
      if (noteCallFailure(e)) return;
      if (shown.current !== id) return;
      setError(errorText(e, "Failed to load workspace."));
      setNotFound(e instanceof CommandFailure && e.kind === "not_found");
    } finally {
      if (shown.current === id) setLoading(false);
    }
  }, []);

  // Polls, run ends and actions ask for the snapshot at any rate: one read at a time.
  const refreshQuietly = useMemo(() => coalesced(() => load(false)), [load]);
  const refresh = useCallback(
    (showLoading: boolean) => (showLoading ? load(true) : refreshQuietly()),
    [load, refreshQuietly],
  );

  useEffect(() => {
    loadedUpdatedAt.current = null;
    void refresh(true);
    const timer = setInterval(() => void refresh(false), POLL_MS);
    return () => clearInterval(timer);
  }, [workspaceId, refresh]);

  // Events sent while the event socket was down are lost: read the page's state again.
  useEffect(() => onReconnect(() => void refresh(false)), [refresh]);

  // Settings saved elsewhere (the rail's dialog) show here at once, not at the next poll.
  useEffect(() => {
    const onChange = () => void refresh(false);
    window.addEventListener(WORKSPACE_SETTINGS_CHANGED, onChange);
    return () => window.removeEventListener(WORKSPACE_SETTINGS_CHANGED, onChange);
  }, [refresh]);

  const ownSnapshot = snapshot && snapshot.workspaceId === workspaceId ? snapshot : null;
  const unreachable = !ownSnapshot && !loading && !!error;
  useEffect(() => {
    setWorkspaceUnreachable(workspaceId, unreachable);
    return () => setWorkspaceUnreachable(workspaceId, false);
  }, [workspaceId, unreachable]);

  return { snapshot, ownSnapshot, setSnapshot, loading, error, setError, unreachable, notFound, refresh };
}
