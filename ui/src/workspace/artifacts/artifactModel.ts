// Pure rules of the artifacts browser: drop targets, counts, the tree's rows and the
// folder cache after a delete or a move.
import type { ArtifactDragRecord, WorkspaceDirEntry } from "../../bridge/types";

export const ARTIFACT_DRAG_TYPE = "application/x-vexa-artifact";
export const CHILD_COUNT_CAP = 1000;

export const parentOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");
export const isSameOrBelow = (candidate: string, path: string) => candidate === path || candidate.startsWith(`${path}/`);

export function canDropArtifact(record: ArtifactDragRecord | null, workspaceId: string, folder: string): boolean {
  if (!record || record.workspaceId !== workspaceId) return false;
  if (parentOf(record.path) === folder) return false;
  if (record.kind === "directory" && isSameOrBelow(folder, record.path)) return false;
  return true;
}

export function parseDragRecord(text: string | null | undefined): ArtifactDragRecord | null {
  if (!text) return null;
  try {
    const r = JSON.parse(text);
    if (r && typeof r.workspaceId === "string" && typeof r.path === "string" && typeof r.kind === "string" && typeof r.name === "string")
      return { workspaceId: r.workspaceId, path: r.path, kind: r.kind, name: r.name };
  } catch {
    // not a record of ours
  }
  return null;
}

export function formatCount(count: number, capped: boolean): string {
  return capped ? `${count.toLocaleString()}+` : String(count);
}

export interface TreeRow {
  key: string;
  depth: number;
  entry: WorkspaceDirEntry | null; // null: the loading row of a folder
}

export function buildRows(cache: Map<string, WorkspaceDirEntry[]>, expanded: Set<string>): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (folder: string, depth: number) => {
    for (const entry of cache.get(folder) ?? []) {
      rows.push({ key: entry.path, depth, entry });
      if (entry.kind === "directory" && expanded.has(entry.path)) {
        if (cache.has(entry.path)) walk(entry.path, depth + 1);
        else rows.push({ key: `${entry.path}::loading`, depth: depth + 1, entry: null });
      }
    }
  };
  walk("", 0);
  return rows;
}

/** Drops a removed (or moved) folder and everything below it from the expanded set and the cache. */
export function forgetSubtree(path: string, expanded: Set<string>, cache: Map<string, WorkspaceDirEntry[]>) {
  const nextExpanded = new Set([...expanded].filter((p) => !isSameOrBelow(p, path)));
  const nextCache = new Map([...cache].filter(([p]) => p === "" || !isSameOrBelow(p, path)));
  return { expanded: nextExpanded, cache: nextCache };
}
