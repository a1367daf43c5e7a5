import { PauseGlyph } from "../shared/PauseGlyph";
import { useMemo, useRef, useState } from "react";
import type { ArtifactDragRecord, WorkspaceListItem } from "../bridge/types";
import { ACTIVITY_LABELS, brokenText, parseArtifactDrag, railSections, showSectionHeadings, type RailRow } from "./fleetModel";
import { PlusGlyph } from "../shared/PlusGlyph";
import { RowMenu } from "./RowMenu";

const DRAG_TYPE = "application/x-vexa-artifact";

export interface WorkspaceRailProps {
  workspaces: WorkspaceListItem[];
  /** False until the first list came: no count and no "No workspaces yet" before. */
  listed?: boolean;
  selectedId: string | null;
  attentionCounts: Record<string, number>;
  activeRuns: Record<string, number>;
  collapsed: boolean;
  schedulerPaused: boolean;
  schedulerPauseBusy: boolean;
  runNowBusyId: string | null;
  forkBusyId: string | null;
  pauseBusyId: string | null;
  onToggleCollapsed: () => void;
  onSelect: (id: string) => void;
  onCreate: () => void;
  onToggleSchedulerPaused: () => void;
  onRunNow: (id: string) => void;
  onTogglePause: (id: string, paused: boolean) => void;
  onToggleStar: (id: string, starred: boolean) => void;
  onSettings: (id: string) => void;
  onFork: (id: string) => void;
  onDelete: (id: string, title: string | undefined) => void;
  onArtifactDrop?: (targetId: string, artifact: ArtifactDragRecord) => void;
}

export function WorkspaceRail(props: WorkspaceRailProps) {
  const { workspaces, collapsed } = props;
  const [filter, setFilter] = useState("");
  const [menuId, setMenuId] = useState<string | null>(null);
  const [dropId, setDropId] = useState<string | null>(null);
  const menuButtons = useRef(new Map<string, HTMLElement>());
  const sections = useMemo(
    () =>
      railSections(workspaces, {
        filter,
        collapsed,
        selectedId: props.selectedId,
        attention: props.attentionCounts,
        activeRuns: props.activeRuns,
      }),
    [workspaces, filter, collapsed, props.selectedId, props.attentionCounts, props.activeRuns],
  );
  const headings = showSectionHeadings(sections, collapsed);

  const dragProps = (id: string) =>
    props.onArtifactDrop
      ? {
          onDragOver: (e: React.DragEvent) => {
            if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
            e.preventDefault();
            e.dataTransfer.dropEffect = "copy";
            setDropId(id);
          },
          onDragLeave: () => setDropId((current) => (current === id ? null : current)),
          onDrop: (e: React.DragEvent) => {
            setDropId(null);
            if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
            e.preventDefault();
            const artifact = parseArtifactDrag(e.dataTransfer.getData(DRAG_TYPE));
            if (artifact) props.onArtifactDrop?.(id, artifact);
          },
        }
      : {};

  const renderRow = (row: RailRow) => {
    const w = row.workspace;
    const selected = w.id === props.selectedId;
    const stop = (e: React.SyntheticEvent) => e.stopPropagation();
    const menuOpen = menuId === w.id;
    const menuButton = () => menuButtons.current.get(w.id) ?? null;
    // Choosing an item closes the menu first; its button keeps the focus, so a dialog that
    // the item opens gives the focus back there.
    const choose = (action: () => void) => {
      menuButton()?.focus();
      setMenuId(null);
      action();
    };
    // The row's own button selects it (a click anywhere on the row does too); its actions
    // are buttons beside it, never inside it.
    return (
      <div
        key={w.id}
        className={`rail-row${selected ? " selected" : ""}${dropId === w.id ? " drop-target" : ""}${menuOpen ? " menu-open" : ""}`}
        title={collapsed ? (w.title ?? "") : undefined}
        onClick={() => props.onSelect(w.id)}
        {...dragProps(w.id)}
      >
        {collapsed ? (
          <button type="button" className="rail-row-main" aria-current={selected ? "page" : undefined} aria-label={w.title || "Untitled"}>
            <span className={`status-dot status-${row.activity}`} title={ACTIVITY_LABELS[row.activity]} />
            <span className="rail-initial">{row.initial}</span>
            {w.broken ? (
              <span className="broken-badge" title={brokenText(w.broken)}>!</span>
            ) : row.attentionNumber > 0 ? (
              <span className="badge">{row.attentionNumber}</span>
            ) : row.unread ? (
              <span className="unread-dot" title="New activity" />
            ) : null}
          </button>
        ) : (
          <>
            <button type="button" className="rail-row-main" aria-current={selected ? "page" : undefined}>
              <span className={`status-dot status-${row.activity}`} title={ACTIVITY_LABELS[row.activity]} />
              <span className="rail-text">
                <span className="rail-title">{w.title || "Untitled"}</span>
                {row.scheduleLine ? <span className="rail-schedule">{row.scheduleLine}</span> : null}
              </span>
              {w.broken ? (
                <span className="broken-badge" title={brokenText(w.broken)}>
                  Broken
                </span>
              ) : row.attentionNumber > 0 ? (
                <span className="badge" title="Needs attention">
                  {row.attentionNumber}
                </span>
              ) : row.unread ? (
                <span className="unread-dot" title="New activity since you last opened this workspace" aria-label="Unread activity" />
              ) : null}
            </button>
            <span className="rail-actions" onClick={stop}>
              <button
                type="button"
                className="icon-button"
                title={w.starred ? "Unstar workspace" : "Star workspace"}
                aria-label={w.starred ? "Unstar workspace" : "Star workspace"}
                aria-pressed={!!w.starred}
                onClick={() => props.onToggleStar(w.id, !!w.starred)}
              >
                {w.starred ? "★" : "☆"}
              </button>
              {w.scheduleEnabled ? (
                <>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label="Run now"
                    title={row.running ? "Already running" : "Run now"}
                    disabled={row.running || props.runNowBusyId === w.id}
                    onClick={() => props.onRunNow(w.id)}
                  >
                    ▶
                  </button>
                  <button
                    type="button"
                    className={`icon-button${w.schedulePaused ? " active" : ""}`}
                    title={w.schedulePaused ? "Resume schedule" : "Pause schedule"}
                    aria-label={w.schedulePaused ? "Resume schedule" : "Pause schedule"}
                    aria-pressed={!!w.schedulePaused}
                    disabled={props.pauseBusyId === w.id}
                    onClick={() => props.onTogglePause(w.id, !!w.schedulePaused)}
                  >
                    {/* Its own pause mark, held down while paused: never a second ▶ beside Run now. */}
                    <PauseGlyph />
                  </button>
                </>
              ) : null}
              {/* Its tooltip goes while its menu is open: it would stand over the menu. */}
              <button
                type="button"
                className="icon-button"
                title={menuOpen ? undefined : "More actions"}
                aria-label="More actions"
                aria-haspopup="menu"
                aria-expanded={menuOpen}
                ref={(el) => {
                  if (el) menuButtons.current.set(w.id, el);
                  else menuButtons.current.delete(w.id);
                }}
                onClick={() => setMenuId((id) => (id === w.id ? null : w.id))}
                onKeyDown={(e) => {
                  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
                  e.preventDefault();
                  setMenuId(w.id);
                }}
              >
                ⋯
              </button>
            </span>
            {menuOpen ? (
              <RowMenu button={menuButton} onClose={() => setMenuId(null)}>
                <button type="button" role="menuitem" tabIndex={-1} onClick={() => choose(() => props.onToggleStar(w.id, !!w.starred))}>
                  {w.starred ? "Unstar workspace" : "Star workspace"}
                </button>
                <button type="button" role="menuitem" tabIndex={-1} onClick={() => choose(() => props.onSettings(w.id))}>
                  Settings
                </button>
                <button type="button" role="menuitem" tabIndex={-1} disabled={props.forkBusyId === w.id} onClick={() => choose(() => props.onFork(w.id))}>
                  {props.forkBusyId === w.id ? "Forking…" : "Fork workspace"}
                </button>
                <button type="button" role="menuitem" tabIndex={-1} className="danger" onClick={() => choose(() => props.onDelete(w.id, w.title ?? undefined))}>
                  Delete
                </button>
              </RowMenu>
            ) : null}
          </>
        )}
      </div>
    );
  };

  return (
    <nav className={`rail${collapsed ? " collapsed" : ""}`} aria-label="Workspaces">
      <div className="rail-header">
        <button
          type="button"
          className="icon-button"
          title={collapsed ? "Expand sidebar" : "Collapse sidebar"}
          aria-label={collapsed ? "Expand sidebar" : "Collapse sidebar"}
          onClick={props.onToggleCollapsed}
        >
          ☰
        </button>
        {!collapsed ? (
          <>
            <span className="rail-heading">Workspaces</span>
            {props.listed !== false ? <span className="rail-count">{workspaces.length}</span> : null}
            {props.schedulerPaused ? (
              <span className="pill pill-paused" title="Scheduled runs are paused for every workspace">
                Paused
              </span>
            ) : null}
          </>
        ) : null}
      </div>
      <div className="rail-actions-row">
        <button type="button" className="btn btn-small btn-primary" title="New workspace" aria-label="New workspace" onClick={props.onCreate}>
          {collapsed ? (
            "+"
          ) : (
            <>
              <PlusGlyph /> New
            </>
          )}
        </button>
        <button
          type="button"
          className="btn btn-small"
          title={props.schedulerPaused ? "Resume all scheduled runs" : "Pause all scheduled runs across every workspace"}
          aria-label={props.schedulerPaused ? "Resume all scheduled runs" : "Pause all scheduled runs"}
          disabled={props.schedulerPauseBusy}
          onClick={props.onToggleSchedulerPaused}
        >
          {props.schedulerPaused ? "▶" : <PauseGlyph />}
          {!collapsed ? (props.schedulerPaused ? " Resume all" : " Pause all") : null}
        </button>
      </div>
      {!collapsed && workspaces.length ? (
        <div className="rail-filter">
          <input
            type="text"
            value={filter}
            placeholder="Filter workspaces…"
            aria-label="Filter workspaces by name"
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => setFilter(e.target.value)}
          />
          {filter ? (
            <button type="button" className="icon-button" title="Clear filter" aria-label="Clear filter" onClick={() => setFilter("")}>
              ×
            </button>
          ) : null}
        </div>
      ) : null}
      <div className="rail-list">
        {sections.map((section, index) => (
          <div key={section.name} className="rail-section">
            {headings ? (
              <div className="rail-section-heading">
                {section.name === "Starred" ? "★ " : ""}
                {section.name}
              </div>
            ) : collapsed && index > 0 ? (
              <hr className="rail-divider" />
            ) : null}
            {section.rows.map(renderRow)}
          </div>
        ))}
        {!collapsed && !workspaces.length && props.listed !== false ? <div className="rail-empty">No workspaces yet. Click <PlusGlyph /> New to start.</div> : null}
        {!collapsed && workspaces.length && !sections.length ? (
          <div className="rail-empty">No workspaces match “{filter.trim()}”.</div>
        ) : null}
      </div>
    </nav>
  );
}
