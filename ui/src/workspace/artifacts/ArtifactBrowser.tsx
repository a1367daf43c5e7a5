// The artifacts panel: the workspace folder as a lazily loaded tree, a search over the
// whole workspace, two-click delete and drag-and-drop moves between folders.
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../../bridge/commands";
import type { ArtifactDragRecord, ShownArtifact, WorkspaceDirEntry } from "../../bridge/types";
import { formatShortDate } from "../../shared/format";
import { MeasuredVirtualList } from "../../virtual/MeasuredVirtualList";
import { DrawerEntryList } from "../WorkspaceDrawer";
import {
  ARTIFACT_DRAG_TYPE,
  CHILD_COUNT_CAP,
  buildRows,
  canDropArtifact,
  forgetSubtree,
  formatCount,
  parentOf,
  parseDragRecord,
  type TreeRow,
} from "./artifactModel";
import { reportFailure } from "../../layout/sessionEnded";

const SEARCH_DELAY_MS = 250;
const REFRESH_MS = 5000;
const HOVER_EXPAND_MS = 2000;
const DELETE_ARM_MS = 3000;

export interface ArtifactBrowserProps {
  workspaceId: string;
  artifactCount: number;
  artifactCountCapped: boolean;
  artifactLatestModifiedAt: number;
  onSelect: (entry: ShownArtifact) => void;
  /** The file shown in the preview, marked in the tree and in search results. */
  previewPath?: string | null;
  onDeleted: (path: string) => void;
  onMoved: (path: string) => void;
}

const errorMessage = (e: unknown) => (e instanceof Error ? e.message : String(e));

const asArtifact = (e: WorkspaceDirEntry): ShownArtifact => ({
  path: e.path,
  relativePath: e.path,
  name: e.name,
  viewer: e.viewer ?? "",
  size: e.size ?? null,
  updatedAt: e.updatedAt ?? null,
  preview: null,
});

export function ArtifactBrowser(props: ArtifactBrowserProps) {
  const { workspaceId } = props;
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [cache, setCache] = useState<Map<string, WorkspaceDirEntry[]>>(new Map());
  const [results, setResults] = useState<WorkspaceDirEntry[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const loadingRef = useRef(new Set<string>());
  const cacheRef = useRef(cache);
  cacheRef.current = cache;
  const autoExpanded = useRef(false);
  const dragged = useRef<ArtifactDragRecord | null>(null);
  const hover = useRef<{ folder: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const workspaceRef = useRef(workspaceId);
  workspaceRef.current = workspaceId;

  const loadFolder = useCallback(
    async (folder: string, force = false) => {
      if (loadingRef.current.has(folder)) return;
      if (!force && cacheRef.current.has(folder)) return;
      loadingRef.current.add(folder);
      const forWorkspace = workspaceId;
      try {
        const entries = await api.workspaceListDir(workspaceId, folder || null);
        if (workspaceRef.current === forWorkspace) setCache((c) => new Map(c).set(folder, entries));
      } catch (e) {
        reportFailure(`[ArtifactBrowser] Failed to list "${folder}":`, e);
      } finally {
        loadingRef.current.delete(folder);
      }
    },
    [workspaceId],
  );

  const cancelHover = () => {
    if (hover.current) clearTimeout(hover.current.timer);
    hover.current = null;
  };

  useEffect(() => {
    autoExpanded.current = false;
    loadingRef.current = new Set();
    cancelHover();
    dragged.current = null;
    setDropTarget(null);
    setExpanded(new Set());
    cacheRef.current = new Map();
    setCache(new Map());
    void loadFolder("", true);
  }, [workspaceId, loadFolder]);

  const reloadCached = useCallback(() => {
    for (const folder of cacheRef.current.keys()) void loadFolder(folder, true);
  }, [loadFolder]);

  useEffect(() => {
    reloadCached();
  }, [props.artifactCount, props.artifactLatestModifiedAt, reloadCached]);

  useEffect(() => {
    const t = setInterval(reloadCached, REFRESH_MS);
    return () => clearInterval(t);
  }, [reloadCached]);

  const root = cache.get("");
  useEffect(() => {
    if (!root || autoExpanded.current) return;
    autoExpanded.current = true;
    if (root.length === 1 && root[0].kind === "directory") {
      setExpanded((s) => new Set(s).add(root[0].path));
      void loadFolder(root[0].path);
    }
  }, [root, loadFolder]);

  const query = search.trim();
  useEffect(() => {
    if (!query) {
      setResults(null);
      setSearching(false);
      return;
    }
    let live = true;
    setSearching(true);
    const t = setTimeout(() => {
      api
        .workspaceSearchArtifacts(workspaceId, query)
        .then((r) => {
          if (live) setResults(r as unknown as WorkspaceDirEntry[]);
        })
        .catch((e) => {
          reportFailure("Failed to search workspace artifacts:", e);
          if (live) setResults([]);
        })
        .finally(() => {
          if (live) setSearching(false);
        });
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [query, workspaceId]);

  useEffect(() => {
    if (!armed) return;
    const t = setTimeout(() => setArmed(null), DELETE_ARM_MS);
    return () => clearTimeout(t);
  }, [armed]);

  const toggle = (entry: WorkspaceDirEntry) => {
    if (expanded.has(entry.path)) {
      setExpanded((s) => {
        const n = new Set(s);
        n.delete(entry.path);
        return n;
      });
    } else {
      setExpanded((s) => new Set(s).add(entry.path));
      void loadFolder(entry.path);
    }
  };

  // A deleted or moved folder leaves the expanded set and the cache, so the periodic
  // refresh never keeps listing a folder that is gone.
  const forget = (path: string) => {
    const next = forgetSubtree(path, expanded, cacheRef.current);
    cacheRef.current = next.cache;
    setExpanded(next.expanded);
    setCache(next.cache);
  };

  const remove = async (entry: WorkspaceDirEntry) => {
    setArmed(null);
    try {
      await api.workspaceDeletePath(workspaceId, entry.path);
      props.onDeleted(entry.path);
      forget(entry.path);
      await loadFolder(parentOf(entry.path), true);
    } catch (e) {
      reportFailure(`[ArtifactBrowser] Failed to delete "${entry.path}":`, e);
      window.alert(`Failed to delete “${entry.name}”: ${errorMessage(e)}`);
    }
  };

  const dropInto = async (folder: string, record: ArtifactDragRecord) => {
    try {
      await api.workspaceMovePath(workspaceId, record.path, folder);
      props.onMoved(record.path);
      if (record.kind === "directory") forget(record.path);
      const reload = [...new Set([parentOf(record.path), folder])];
      await Promise.all(reload.map((f) => loadFolder(f, true)));
    } catch (e) {
      reportFailure(`[ArtifactBrowser] Failed to move "${record.path}" to "${folder}":`, e);
      window.alert(`Failed to move “${record.name}”: ${errorMessage(e)}`);
    }
  };

  const folderDragOver = (e: React.DragEvent, folder: string) => {
    if (!canDropArtifact(dragged.current, workspaceId, folder)) {
      if (dropTarget === folder) setDropTarget(null);
      if (hover.current?.folder === folder) cancelHover();
      return;
    }
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    if (dropTarget !== folder) setDropTarget(folder);
    if (!expanded.has(folder) && hover.current?.folder !== folder) {
      cancelHover();
      hover.current = {
        folder,
        timer: setTimeout(() => {
          hover.current = null;
          setExpanded((s) => new Set(s).add(folder));
          void loadFolder(folder);
        }, HOVER_EXPAND_MS),
      };
    }
  };

  const renderRow = (row: TreeRow) => {
    if (!row.entry) {
      return (
        <div className="artifact-row loading" style={{ paddingLeft: 8 + 14 * row.depth }}>
          Loading…
        </div>
      );
    }
    const entry = row.entry;
    const isDir = entry.kind === "directory";
    const isArmed = armed === entry.path;
    const previewed = !isDir && entry.path === props.previewPath;
    return (
      <div
        className={`artifact-row${dropTarget === entry.path ? " drop-target" : ""}${previewed ? " previewed" : ""}`}
        data-path={entry.path}
        onMouseLeave={() => isArmed && setArmed(null)}
        onDragEnter={isDir ? (e) => folderDragOver(e, entry.path) : undefined}
        onDragOver={isDir ? (e) => folderDragOver(e, entry.path) : undefined}
        onDragLeave={
          isDir
            ? (e) => {
                if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
                if (dropTarget === entry.path) setDropTarget(null);
                if (hover.current?.folder === entry.path) cancelHover();
              }
            : undefined
        }
        onDrop={
          isDir
            ? (e) => {
                e.preventDefault();
                const record = dragged.current ?? parseDragRecord(e.dataTransfer.getData(ARTIFACT_DRAG_TYPE));
                cancelHover();
                setDropTarget(null);
                dragged.current = null;
                if (!canDropArtifact(record, workspaceId, entry.path) || !record) return;
                void dropInto(entry.path, record);
              }
            : undefined
        }
      >
        <button
          type="button"
          className="artifact-row-main"
          title={entry.path}
          aria-current={previewed ? "true" : undefined}
          style={{ paddingLeft: 8 + 14 * row.depth }}
          draggable
          onDragStart={(e) => {
            const record: ArtifactDragRecord = { workspaceId, path: entry.path, kind: entry.kind, name: entry.name };
            e.dataTransfer.setData(ARTIFACT_DRAG_TYPE, JSON.stringify(record));
            e.dataTransfer.effectAllowed = "copyMove";
            e.dataTransfer.setDragImage(e.currentTarget, 16, 12);
            dragged.current = record;
          }}
          onDragEnd={() => {
            cancelHover();
            dragged.current = null;
            setDropTarget(null);
          }}
          onClick={() => (isDir ? toggle(entry) : props.onSelect(asArtifact(entry)))}
        >
          {isDir ? <span className={`chevron${expanded.has(entry.path) ? " open" : ""}`} aria-hidden="true">›</span> : null}
          <span className="artifact-icon" aria-hidden="true">{isDir ? "📁" : "📄"}</span>
          <span className="artifact-name">{entry.name}</span>
          <span className="artifact-meta">
            {isDir
              ? formatCount(entry.childCount ?? 0, (entry.childCount ?? 0) >= CHILD_COUNT_CAP)
              : formatShortDate(entry.updatedAt)}
          </span>
        </button>
        <button
          type="button"
          className={`icon-button artifact-delete${isArmed ? " armed" : ""}`}
          aria-label={isArmed ? `Click again to delete ${entry.name}` : `Delete ${entry.name}`}
          title={
            isArmed
              ? isDir
                ? `Click again to delete “${entry.name}” and everything inside it`
                : `Click again to delete “${entry.name}”`
              : `Delete ${entry.name}`
          }
          onClick={(e) => {
            e.stopPropagation();
            if (isArmed) void remove(entry);
            else setArmed(entry.path);
          }}
        >
          🗑
        </button>
      </div>
    );
  };

  const showSearch = props.artifactCount > 0 || props.artifactCountCapped;
  const rows = buildRows(cache, expanded);
  let content: React.ReactNode;
  if (query) {
    content =
      searching && results === null ? (
        <p className="pane-note">Searching…</p>
      ) : (
        <DrawerEntryList
          entries={(results ?? []).map(asArtifact)}
          emptyText={`No artifacts match "${search}".`}
          onSelect={(entry) => props.onSelect(entry)}
          previewPath={props.previewPath}
        />
      );
  } else if (props.artifactCount === 0 && !props.artifactCountCapped && !rows.length) {
    content = <p className="pane-empty">No artifacts in this workspace yet.</p>;
  } else if (!rows.length) {
    content = <p className="pane-note">Loading…</p>;
  } else {
    content = (
      <MeasuredVirtualList className="artifact-tree" items={rows} itemKey={(r) => r.key} estimateSize={28} overscan={400} renderItem={renderRow} />
    );
  }
  return (
    <div className="artifact-browser">
      {showSearch ? (
        <input
          type="search"
          className="artifact-search"
          aria-label="Search artifacts"
          placeholder={`Search artifacts (${formatCount(props.artifactCount, props.artifactCountCapped)})`}
          value={search}
          onChange={(e) => {
            if (!e.target.value.trim()) setResults(null);
            setSearch(e.target.value);
          }}
        />
      ) : null}
      {content}
    </div>
  );
}
