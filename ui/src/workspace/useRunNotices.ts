// Keeps the MCP servers' views, read again when a run ends, to tell which attached servers the
// last run went without.
import { useEffect, useMemo, useRef, useState } from "react";
import * as api from "../bridge/commands";
import type { AssistantRun, WorkspaceSnapshot } from "../bridge/types";
import { barSelection } from "../composer/contextBarLogic";
import { coalesced } from "../shared/coalesce";
import { MCP_SERVERS_CHANGED } from "../signals/pageSignals";
import { isActiveStatus } from "../stores/sessionState";
import { mcpFailureNotices, type McpServerStatus } from "./workspaceModel";
import { reportFailure } from "../layout/sessionEnded";

const EMPTY_NOTICES: string[] = [];

export function useRunNotices(ownSnapshot: WorkspaceSnapshot | null, lastRun: AssistantRun | null): string[] {
  // A run connects the attached MCP servers; once it ends, their views say which failed.
  const [servers, setServers] = useState<McpServerStatus[]>([]);
  const endedRun = lastRun && !isActiveStatus(lastRun.status) ? lastRun.id : "";
  const announceRunEnd = useRef<(() => Promise<void>) | null>(null);
  useEffect(() => {
    let live = true;
    let own: Event | null = null;
    const load = coalesced(() =>
      api.getMcpServers().then(
        (list) => {
          if (live) setServers(list ?? []);
        },
        (e) => reportFailure("[Workspace] Failed to load MCP servers:", e),
      ),
    );
    // Every view of the servers reads them again, this page with them; the next run end
    // waits for those reads, so ends that come faster than answers are told once more.
    const announce = coalesced(async () => {
      own = new Event(MCP_SERVERS_CHANGED);
      const read = load();
      window.dispatchEvent(own);
      await read;
    });
    const onChange = (event: Event) => {
      if (event !== own) void load();
    };
    announceRunEnd.current = announce;
    void load();
    window.addEventListener(MCP_SERVERS_CHANGED, onChange);
    return () => {
      live = false;
      announceRunEnd.current = null;
      window.removeEventListener(MCP_SERVERS_CHANGED, onChange);
    };
  }, []);
  useEffect(() => {
    if (endedRun) void announceRunEnd.current?.();
  }, [endedRun]);
  return useMemo(() => {
    if (!ownSnapshot) return EMPTY_NOTICES;
    const { attachedIds, disabledIds } = barSelection(ownSnapshot);
    const notices = mcpFailureNotices(lastRun, servers, attachedIds, disabledIds);
    return notices.length ? notices : EMPTY_NOTICES;
  }, [lastRun, servers, ownSnapshot]);
}
