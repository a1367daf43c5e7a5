// Workspaces whose page found nothing at their address; the composer has nothing to talk to there.
import { create } from "zustand";

export const useUnreachableWorkspaces = create<{ ids: Record<string, true> }>(() => ({ ids: {} }));

export function setWorkspaceUnreachable(workspaceId: string, unreachable: boolean): void {
  const { ids } = useUnreachableWorkspaces.getState();
  if (!!ids[workspaceId] === unreachable) return;
  const next = { ...ids };
  if (unreachable) next[workspaceId] = true;
  else delete next[workspaceId];
  useUnreachableWorkspaces.setState({ ids: next });
}
