// The start of each configured MCP server as the runs report it ("mcp_server_status"):
// starting while a run waits for it, then ready or unavailable. Kept by server id, since
// a server's connection is shared by every session; nothing of it outlives the page.
import type { AssistantEventEnvelope, McpServerStartStatus } from "../bridge/types";

export interface McpServerStart {
  status: McpServerStartStatus;
  serverName: string;
  error: string | null;
  /** The run that waits for it; a run that ends waits no more. */
  runId: string | null;
  at: number;
}

export type McpServerStarts = Readonly<Record<string, McpServerStart>>;

export const noServerStarts: McpServerStarts = {};

const RUN_ENDINGS = new Set(["run_completed", "run_failed", "run_cancelled"]);

export function applyMcpServerEvent(starts: McpServerStarts, envelope: AssistantEventEnvelope, now: number): McpServerStarts {
  const event = envelope?.event;
  if (!event) return starts;
  if (event.type === "mcp_server_status") {
    const p = event.payload;
    if (!p || typeof p.server_id !== "string") return starts;
    return {
      ...starts,
      [p.server_id]: { status: p.status, serverName: p.server_name ?? "", error: p.error ?? null, runId: envelope.runId ?? null, at: now },
    };
  }
  if (RUN_ENDINGS.has(event.type)) {
    // A start the ended run was waiting for is no longer awaited: nothing will say how it ended.
    const runId = (event.payload as { run?: { id?: string } } | null)?.run?.id ?? envelope.runId;
    const stale = Object.keys(starts).filter((id) => starts[id].status === "starting" && starts[id].runId === runId);
    if (!runId || !stale.length) return starts;
    const next = { ...starts };
    for (const id of stale) delete next[id];
    return next;
  }
  return starts;
}

/** A start the page itself began or saw end (the user's retry of a server), kept as a run's report is. */
export function noteServerStart(starts: McpServerStarts, serverId: string, start: McpServerStart): McpServerStarts {
  return { ...starts, [serverId]: start };
}

/**
 * The starts that a fresher read of the servers' views (taken at `readAt`) contradicts:
 * a failure of a server the view no longer holds failed (retried, or changed in Settings),
 * or a success of one it does. Their ids; the view then says how the server is.
 */
export function startsOutdatedBy(
  starts: McpServerStarts,
  views: { id: string; connectionError?: string | null }[],
  readAt: number,
): string[] {
  return views
    .filter((v) => {
      const start = starts[v.id];
      if (!start || start.at >= readAt || start.status === "starting") return false;
      return (start.status === "unavailable") !== !!v.connectionError;
    })
    .map((v) => v.id);
}
