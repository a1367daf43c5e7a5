// Keeps the workspace's runs as Run now, Pause and Stop see them, and those controls' calls.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { AssistantRun, WorkspaceSnapshot } from "../bridge/types";
import { useActiveRunStore } from "../stores/assistantStore";
import { activeRunsOf, latestRun, runErrorOf } from "./workspaceModel";

const EMPTY: never[] = [];

export interface RunControlsInput {
  snapshot: WorkspaceSnapshot | null;
  ownSnapshot: WorkspaceSnapshot | null;
  setSnapshot: Dispatch<SetStateAction<WorkspaceSnapshot | null>>;
  /** The runs the session's events keep. */
  sessionRuns: AssistantRun[] | undefined;
  refresh: (showLoading: boolean) => Promise<void>;
  setError: (error: string) => void;
}

export function useRunControls(workspaceId: string, { snapshot, ownSnapshot, setSnapshot, sessionRuns, refresh, setError }: RunControlsInput) {
  const [runNowBusy, setRunNowBusy] = useState(false);
  const [pauseBusy, setPauseBusy] = useState(false);
  const [stoppingRunId, setStoppingRunId] = useState<string | null>(null);

  // Stop follows the run events at once; the snapshot fills in runs the events have not told.
  const liveActiveIds = useActiveRunStore((s) => s.activeRunsByWorkspace[workspaceId] ?? EMPTY);
  const activeIds = useMemo(
    () => activeRunsOf(ownSnapshot?.runs, sessionRuns, liveActiveIds),
    [ownSnapshot, sessionRuns, liveActiveIds],
  );
  const activeRunId = activeIds[0] ?? null;

  useEffect(() => {
    if (stoppingRunId && !activeIds.includes(stoppingRunId)) setStoppingRunId(null);
  }, [activeIds, stoppingRunId]);

  // A run of the workspace that ended brings its counters and last-run state up to date.
  const seenActive = useRef({ workspaceId, ids: liveActiveIds });
  useEffect(() => {
    const seen = seenActive.current;
    const ended = seen.workspaceId === workspaceId && seen.ids.some((id) => !liveActiveIds.includes(id));
    seenActive.current = { workspaceId, ids: liveActiveIds };
    if (ended) void refresh(false);
  }, [workspaceId, liveActiveIds, refresh]);

  const stop = useCallback(
    async (runId: string) => {
      if (!runId || stoppingRunId) return;
      setStoppingRunId(runId);
      try {
        await api.assistantCancelRun(runId);
        setError("");
        await refresh(false);
      } catch (e) {
        setError(errorText(e, "Failed to stop run."));
        setStoppingRunId(null);
      }
    },
    [stoppingRunId, refresh, setError],
  );

  const runNow = async () => {
    if (runNowBusy) return;
    setRunNowBusy(true);
    try {
      await api.workspaceRunNow(workspaceId);
      setError("");
      await refresh(false);
    } catch (e) {
      setError(errorText(e, "Failed to start run."));
    } finally {
      setRunNowBusy(false);
    }
  };

  const togglePause = async (paused: boolean) => {
    if (pauseBusy || !snapshot) return;
    const previous = !!snapshot.schedulePaused;
    setPauseBusy(true);
    setSnapshot((s) => (s ? { ...s, schedulePaused: paused } : s));
    try {
      await api.workspaceSetSchedulePaused(workspaceId, paused);
      setError("");
      await refresh(false);
    } catch (e) {
      setSnapshot((s) => (s ? { ...s, schedulePaused: previous } : s));
      setError(errorText(e, "Failed to update pause state."));
    } finally {
      setPauseBusy(false);
    }
  };

  const runs = sessionRuns?.length ? sessionRuns : (ownSnapshot?.runs ?? EMPTY);
  const lastRun = latestRun(runs);
  const runError = runErrorOf(lastRun);

  return { activeRunId, stop, stopping: !!stoppingRunId, runNow, runNowBusy, togglePause, pauseBusy, lastRun, runError };
}
