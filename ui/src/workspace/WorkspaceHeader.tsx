import { PauseGlyph } from "../shared/PauseGlyph";
import { useRef, useState } from "react";
import { workspaceSetTitle } from "../bridge/commands";
import type { WorkspaceMemory, WorkspaceSnapshot } from "../bridge/types";
import { formatCount, formatRelativeAge, plural } from "../shared/format";
import { latestRun, nextRunText, runStatusLabel, scheduleText, type PanelName } from "./workspaceModel";

export interface WorkspaceHeaderProps {
  snapshot: WorkspaceSnapshot | null;
  workspaceId: string;
  isGeneric: boolean;
  messageCount: number;
  memories: WorkspaceMemory[];
  artifactCount: number;
  artifactCountCapped: boolean;
  activePanel: PanelName | null;
  onPanel: (toggle: (current: PanelName | null) => PanelName | null) => void;
  onRunNow: () => void;
  onTogglePause: (paused: boolean) => void;
  onStop?: (runId: string) => void;
  onTitleSaved: (title: string) => void;
  activeRunId: string | null;
  runActive: boolean;
  runNowBusy: boolean;
  pauseBusy: boolean;
  stopping: boolean;
}

export function WorkspaceHeader(props: WorkspaceHeaderProps) {
  const { snapshot, isGeneric } = props;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const cancelled = useRef(false);
  const title = snapshot?.title || (isGeneric ? "Workspace" : props.workspaceId);
  const editable = !isGeneric && !!snapshot;
  const agentWorkspace = snapshot?.kind === "agent";
  const last = latestRun(snapshot?.runs ?? []);
  const next = nextRunText(snapshot?.nextRunInSeconds);
  const schedule = scheduleText(snapshot);
  const tasks = snapshot?.tasks ?? [];
  const activeTasks = tasks.filter((t) => t.status === "running" || t.status === "queued").length;
  const enabled = !!snapshot?.scheduleEnabled;
  const paused = !!snapshot?.schedulePaused;

  const startEditing = () => {
    if (!editable) return;
    cancelled.current = false;
    setText(snapshot?.title ?? "");
    setEditing(true);
  };
  const save = async () => {
    if (saving) return;
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    const next = text.trim();
    if (!next || next.length > 100 || next === (snapshot?.title ?? "").trim()) {
      setEditing(false);
      return;
    }
    setSaving(true);
    try {
      await workspaceSetTitle(props.workspaceId, next);
      props.onTitleSaved(next);
      setEditing(false);
    } catch {
      // the editor stays open with the typed text
    } finally {
      setSaving(false);
    }
  };
  const toggle = (panel: PanelName) => props.onPanel((current) => (current === panel ? null : panel));
  const panelButton = (panel: PanelName, label: React.ReactNode, hint: string) => (
    <button
      type="button"
      className={`counter-button${props.activePanel === panel ? " active" : ""}`}
      title={hint}
      onClick={() => toggle(panel)}
    >
      {label}
    </button>
  );

  return (
    <header className="workspace-header">
      <div className="workspace-header-left">
        {editing ? (
          <input
            autoFocus
            className="title-input"
            aria-label="Workspace title"
            maxLength={100}
            value={text}
            disabled={saving}
            onFocus={(e) => e.target.select()}
            onChange={(e) => setText(e.target.value)}
            onBlur={() => void save()}
            onKeyDown={(e) => {
              if (e.key === "Enter") void save();
              else if (e.key === "Escape") {
                cancelled.current = true;
                setText("");
                setEditing(false);
              }
            }}
          />
        ) : (
          <h1
            className={`workspace-title${editable ? " editable" : ""}`}
            title={editable ? "Click to rename" : undefined}
            tabIndex={editable ? 0 : undefined}
            onClick={startEditing}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                startEditing();
              }
            }}
          >
            {title}
          </h1>
        )}
        {schedule ? (
          <span className={`pill${paused ? " pill-paused" : " pill-active"}`} title={schedule}>
            {schedule}
          </span>
        ) : null}
        {props.runActive ? (
          <button
            type="button"
            className="icon-button stop-button"
            aria-label="Stop current run"
            title={props.stopping ? "Stopping…" : "Stop current run (Ctrl+C)"}
            disabled={!props.activeRunId || !props.onStop || props.stopping}
            onClick={() => props.activeRunId && props.onStop?.(props.activeRunId)}
          >
            ■
          </button>
        ) : null}
        {enabled && !paused && !props.runActive ? (
          <button
            type="button"
            className="icon-button"
            aria-label="Run now"
            title={activeTasks ? "Already running" : props.runNowBusy ? "Starting…" : "Run now"}
            disabled={!!activeTasks || props.runNowBusy}
            onClick={props.onRunNow}
          >
            ▶
          </button>
        ) : null}
        {enabled && !paused ? (
          <button
            type="button"
            className="icon-button"
            aria-label="Pause schedule"
            title={
              props.pauseBusy
                ? "Updating…"
                : props.runActive
                  ? "Pause schedule (current run will keep going — use Stop to cancel it)"
                  : activeTasks
                    ? "Pause schedule (current run will finish)"
                    : "Pause schedule"
            }
            disabled={props.pauseBusy}
            onClick={() => props.onTogglePause(true)}
          >
            <PauseGlyph />
          </button>
        ) : null}
        {enabled && paused ? (
          <button
            type="button"
            className="btn btn-small"
            aria-label="Resume schedule"
            title={props.pauseBusy ? "Updating…" : "Resume schedule"}
            disabled={props.pauseBusy}
            onClick={() => props.onTogglePause(false)}
          >
            Resume
          </button>
        ) : null}
      </div>
      <div className="workspace-header-right">
        {agentWorkspace && last ? (
          <>
            <span className={`status-dot run-${last.status}`} /> <span>{runStatusLabel(last.status)}</span>
            <span className="sep">·</span>
            <span>Last: {formatRelativeAge(last.completedAt ?? last.startedAt)}</span>
            {next ? (
              <>
                <span className="sep">·</span>
                <span>Next: {next}</span>
              </>
            ) : null}
            <span className="sep">·</span>
          </>
        ) : null}
        <span>{plural(props.messageCount, "msg")}</span>
        <span className="sep">·</span>
        {panelButton("agents", plural(snapshot?.assignedAgents?.length ?? 0, "agent"), "Toggle agents panel")}
        <span className="sep">·</span>
        {panelButton(
          "tasks",
          <>
            {activeTasks ? <span className="running-dot" /> : null}
            {plural(tasks.length, "task")}
            {activeTasks ? ` · ${activeTasks} active` : ""}
          </>,
          activeTasks ? `${plural(activeTasks, "task")} in flight` : "Toggle tasks panel",
        )}
        <span className="sep">·</span>
        {panelButton("memories", plural(props.memories.length, "memory", "memories"), "Toggle memories panel")}
        <span className="sep">·</span>
        {panelButton(
          "artifacts",
          `${formatCount(props.artifactCount, props.artifactCountCapped)} ${props.artifactCount === 1 && !props.artifactCountCapped ? "artifact" : "artifacts"}`,
          "Toggle artifacts panel",
        )}
      </div>
    </header>
  );
}
