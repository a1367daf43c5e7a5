// What waits for the user in each workspace, as its card stacks hold it: the transcript's
// tool rows read it to say that a call waits for a decision rather than runs.
import { useMemo, useSyncExternalStore } from "react";

export interface WaitingDecisions {
  /** The whole command text of each waiting shell-permission request. */
  commands: ReadonlySet<string>;
  /** The requested path of each waiting path-grant request. */
  grantPaths: readonly string[];
  /** The question the session waits to have answered, if any. */
  question: string | null;
}

export const NOTHING_WAITS: WaitingDecisions = { commands: new Set(), grantPaths: [], question: null };

export type Area = "commands" | "grantPaths";
const byWorkspace = new Map<string, WaitingDecisions>();
const listeners = new Set<() => void>();

/** Called by a card stack whenever its requests change (with none when it goes). */
export function publishWaiting(workspaceId: string, area: Area, values: string[]): void {
  const current = byWorkspace.get(workspaceId) ?? NOTHING_WAITS;
  const next: WaitingDecisions = area === "commands" ? { ...current, commands: new Set(values) } : { ...current, grantPaths: values };
  if (!next.commands.size && !next.grantPaths.length) byWorkspace.delete(workspaceId);
  else byWorkspace.set(workspaceId, next);
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** The workspace's waiting requests; the question comes from the session's store. */
export function useWaitingRequests(workspaceId: string | null | undefined): WaitingDecisions {
  return useSyncExternalStore(subscribe, () => (workspaceId ? byWorkspace.get(workspaceId) : undefined) ?? NOTHING_WAITS);
}

/** Everything the workspace's conversation waits for: its requests and the session's question. */
export function useWaitingDecisions(workspaceId: string | null | undefined, question: string | null): WaitingDecisions {
  const requests = useWaitingRequests(workspaceId);
  return useMemo(() => (question === null ? requests : { ...requests, question }), [requests, question]);
}
