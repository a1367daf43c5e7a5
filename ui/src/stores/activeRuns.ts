// Which runs the client believes active, per workspace.
export type ActiveRuns = Record<string, string[]>;

export function markRunStarted(state: ActiveRuns, workspaceId: string, runId: string): ActiveRuns {
  const list = state[workspaceId] ?? [];
  if (list.includes(runId)) return state;
  return { ...state, [workspaceId]: [...list, runId] };
}

export function markRunEnded(state: ActiveRuns, workspaceId: string, runId: string): ActiveRuns {
  const list = state[workspaceId];
  if (!list || !list.includes(runId)) return state;
  const rest = list.filter((id) => id !== runId);
  if (rest.length) return { ...state, [workspaceId]: rest };
  const { [workspaceId]: _gone, ...others } = state;
  return others;
}

export function activeRunCounts(state: ActiveRuns): Record<string, number> {
  return Object.fromEntries(Object.entries(state).map(([id, runs]) => [id, runs.length]));
}
