// Marks the workspace opened on arrival, on leaving, and when a run ends while it is shown:
// what it did has been seen.
import { useEffect, useRef } from "react";
import * as api from "../bridge/commands";
import { coalesced } from "../shared/coalesce";

// One mark in flight per workspace: run ends that come faster than the answers are marked by
// one more call after it, not by a pile of them.
const openedMarks = new Map<string, () => Promise<void>>();
function markOpened(workspaceId: string): void {
  let mark = openedMarks.get(workspaceId);
  if (!mark) {
    mark = coalesced(() => api.workspaceMarkOpened(workspaceId).then(() => {}, () => {}));
    openedMarks.set(workspaceId, mark);
  }
  void mark();
}

export function useOpenedMark(workspaceId: string, streaming: boolean): void {
  useEffect(() => {
    markOpened(workspaceId);
    return () => markOpened(workspaceId);
  }, [workspaceId]);
  const shownStreaming = useRef({ workspaceId, streaming });
  useEffect(() => {
    const was = shownStreaming.current;
    shownStreaming.current = { workspaceId, streaming };
    if (was.workspaceId === workspaceId && was.streaming && !streaming) markOpened(workspaceId);
  }, [workspaceId, streaming]);
}
