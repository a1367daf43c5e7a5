// Everything configured per workspace, one section at a time, saved together: the
// sections that changed are validated and then saved in the order they were first edited.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { WorkspaceSnapshot } from "../bridge/types";
import { LAYER_SUBDIALOG, ModalLayer } from "../shared/Modal";
import { broadcast, WORKSPACE_SETTINGS_CHANGED } from "../signals/pageSignals";
import * as api from "../bridge/commands";
import { AgentSettingsPane, type AgentPaneDependencies } from "./AgentSettingsPane";
import { GeneralSettingsPane } from "./GeneralSettingsPane";
import { ScheduleSettingsPane } from "./ScheduleSettingsPane";
import type { SettingsPaneHandle } from "./settingsPane";
import { ErrorBanner } from "../shared/ErrorBanner";

export type SettingsSelection =
  | { kind: "general" }
  | { kind: "schedule" }
  | { kind: "agent"; agentId: string | null }
  | { kind: "new-agent" };

export function selectionKey(s: SettingsSelection | null | undefined): string {
  if (!s) return "general";
  if (s.kind === "agent") return s.agentId ? `agent:${s.agentId}` : "new-agent";
  return s.kind;
}

const emptyDependencies: AgentPaneDependencies = {
  mcpServers: [],
  skills: [],
  providerConnections: [],
  agentTemplates: [],
  defaultExecution: undefined,
};

export interface WorkspaceSettingsDialogProps {
  isOpen: boolean;
  workspaceId: string | null;
  snapshot: WorkspaceSnapshot | null;
  initialSelection: SettingsSelection;
  onClose: () => void;
  onChanged: () => void | Promise<void>;
}

export function WorkspaceSettingsDialog({ isOpen, snapshot, workspaceId, initialSelection, onClose, onChanged }: WorkspaceSettingsDialogProps) {
  const initialKey = selectionKey(initialSelection);
  const [current, setCurrent] = useState(initialKey);
  const [visited, setVisited] = useState<string[]>([initialKey]);
  const [dirty, setDirty] = useState<[string, boolean][]>([]);
  const [saving, setSaving] = useState(false);
  const [footer, setFooter] = useState<{ key: string; message: string } | null>(null);
  const handles = useRef(new Map<string, SettingsPaneHandle>());
  const [deps, setDeps] = useState<AgentPaneDependencies>(emptyDependencies);
  const [connectionsLoaded, setConnectionsLoaded] = useState(false);
  // The main agent's connections as its section edits them; its saved ones until then.
  const [mainConnectionIds, setMainConnectionIds] = useState<string[] | null>(null);

  // Loaded on every opening; the previous opening's lists serve until these arrive.
  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    const list = <T,>(p: Promise<unknown>): Promise<T[]> => p.then((v) => (Array.isArray(v) ? (v as T[]) : [])).catch(() => []);
    void Promise.all([
      list<AgentPaneDependencies["mcpServers"][number]>(api.getMcpServers()),
      list<AgentPaneDependencies["skills"][number]>(api.skillsList()),
      list<AgentPaneDependencies["providerConnections"][number]>(api.providerConnectionList()),
      list<AgentPaneDependencies["agentTemplates"][number]>(api.agentTemplatesList()),
      api
        .workspaceAgentDefaultExecution()
        .then((v) => (v && typeof v === "object" ? (v as AgentPaneDependencies["defaultExecution"]) : null))
        .catch(() => null),
    ]).then(([mcpServers, skills, providerConnections, agentTemplates, defaultExecution]) => {
      if (!live) return;
      setDeps({ mcpServers, skills, providerConnections, agentTemplates, defaultExecution });
      setConnectionsLoaded(true);
    });
    return () => {
      live = false;
    };
  }, [isOpen]);

  useEffect(() => {
    if (!isOpen) return;
    setCurrent(initialKey);
    setVisited([initialKey]);
    setDirty([]);
    setSaving(false);
    setFooter(null);
    setMainConnectionIds(null);
    handles.current.clear();
  }, [isOpen, initialKey]);

  const select = (key: string) => {
    setCurrent(key);
    setVisited((v) => (v.includes(key) ? v : [...v, key]));
  };

  const dirtyCallbacks = useRef(new Map<string, (d: boolean) => void>());
  const onDirtyFor = (key: string) => {
    let cb = dirtyCallbacks.current.get(key);
    if (!cb) {
      cb = (d: boolean) =>
        setDirty((m) => {
          const i = m.findIndex(([k]) => k === key);
          if (i >= 0 && m[i][1] === d) return m;
          if (i < 0) return [...m, [key, d]];
          const next = m.slice();
          next[i] = [key, d];
          return next;
        });
      dirtyCallbacks.current.set(key, cb);
    }
    return cb;
  };
  const handleCallbacks = useRef(new Map<string, (h: SettingsPaneHandle | null) => void>());
  const registerFor = (key: string) => {
    let cb = handleCallbacks.current.get(key);
    if (!cb) {
      cb = (h) => {
        if (h) handles.current.set(key, h);
        else handles.current.delete(key);
      };
      handleCallbacks.current.set(key, cb);
    }
    return cb;
  };

  const anyDirty = dirty.some(([, d]) => d);
  const [scheduleBlocked, setScheduleBlocked] = useState(false);

  const save = useCallback(async () => {
    if (saving) return;
    const keys = dirty.filter(([, d]) => d).map(([k]) => k);
    if (keys.length === 0) return;
    setFooter(null);
    for (const key of keys) {
      const h = handles.current.get(key);
      if (!h) continue;
      const v = h.validate();
      if (!v.ok) {
        setFooter({ key, message: v.error || "Validation failed." });
        select(key);
        return;
      }
    }
    setSaving(true);
    for (const key of keys) {
      const h = handles.current.get(key);
      if (!h) continue;
      let result;
      try {
        result = await h.submit();
      } catch (e) {
        result = { ok: false as const, error: e instanceof Error ? e.message : String(e) };
      }
      if (!result.ok) {
        setFooter({ key, message: result.error || "Save failed." });
        select(key);
        setSaving(false);
        return;
      }
    }
    setSaving(false);
    broadcast(WORKSPACE_SETTINGS_CHANGED);
    await onChanged();
    onClose();
  }, [dirty, onChanged, onClose, saving]);

  const onAgentDeleted = useCallback(
    (key: string) => {
      setDirty((m) => m.filter(([k]) => k !== key));
      setVisited((v) => v.filter((k) => k !== key));
      handles.current.delete(key);
      setFooter((f) => (f?.key === key ? null : f));
      setCurrent("general");
      setVisited((v) => (v.includes("general") ? v : [...v, "general"]));
      broadcast(WORKSPACE_SETTINGS_CHANGED);
      void onChanged();
    },
    [onChanged],
  );

  const close = useCallback(() => {
    if (saving) return;
    if (anyDirty && !window.confirm("You have unsaved changes. Close without saving?")) return;
    onClose();
  }, [anyDirty, onClose, saving]);

  const agents = useMemo(() => {
    const list = snapshot?.assignedAgents ?? [];
    return [...list.filter((a) => a.isDefault), ...list.filter((a) => !a.isDefault)];
  }, [snapshot]);

  if (!isOpen || !workspaceId) return null;
  const isDirty = (key: string) => dirty.some(([k, d]) => k === key && d);
  const entry = (key: string, label: string) => (
    <button
      key={key}
      type="button"
      className={`settings-tab${current === key ? " active" : ""}`}
      aria-current={current === key ? "page" : undefined}
      onClick={() => select(key)}
    >
      <span className="settings-tab-label">{label}</span>
      {isDirty(key) ? (
        <span className="unsaved-dot" title="Unsaved changes" aria-label="Unsaved changes">
          ●
        </span>
      ) : null}
    </button>
  );

  const pane = (key: string) => {
    if (key === "general")
      return (
        <GeneralSettingsPane
          workspaceId={workspaceId}
          snapshot={snapshot}
          saving={saving}
          onDirtyChange={onDirtyFor(key)}
          registerHandle={registerFor(key)}
        />
      );
    if (key === "schedule")
      return (
        <ScheduleSettingsPane
          workspaceId={workspaceId}
          snapshot={snapshot}
          saving={saving}
          onDirtyChange={onDirtyFor(key)}
          onSnapshotRefresh={onChanged}
          registerHandle={registerFor(key)}
          onBlockedChange={setScheduleBlocked}
          mainConnectionIds={mainConnectionIds}
          providerConnections={connectionsLoaded ? deps.providerConnections : null}
        />
      );
    const agentId = key === "new-agent" ? null : key.slice("agent:".length);
    return (
      <AgentSettingsPane
        workspaceId={workspaceId}
        agentId={agentId}
        dependencies={deps}
        saving={saving}
        onDirtyChange={onDirtyFor(key)}
        registerHandle={registerFor(key)}
        onDeleted={() => onAgentDeleted(key)}
        onMainConnectionsChange={setMainConnectionIds}
      />
    );
  };

  return (
    <ModalLayer layer={LAYER_SUBDIALOG} onBackdrop={close} onEscape={close} label="Workspace settings">
      <div className="workspace-settings settings-dialog">
        <div className="dialog-header">
          <h2 className="dialog-title">{(snapshot?.title || "Workspace") + " — Settings"}</h2>
          <button type="button" className="icon-button" aria-label="Close settings" title="Close" onClick={close}>
            ×
          </button>
        </div>
        <div className="settings-body">
          <nav className="settings-sidebar" aria-label="Settings sections">
            <div className="settings-group">Workspace</div>
            {entry("general", "General")}
            {entry("schedule", "Schedule")}
            <div className="settings-group">Agents</div>
            {agents.map((a) => entry(`agent:${a.id}`, a.isDefault ? "Main" : a.displayName || a.agentName || "Untitled"))}
            {entry("new-agent", "+ Add agent")}
          </nav>
          <div className="settings-content">
            {visited.map((key) => (
              <div key={key} hidden={key !== current} aria-hidden={key !== current}>
                {pane(key)}
              </div>
            ))}
          </div>
        </div>
        <div className="dialog-actions">
          <ErrorBanner error={footer?.message} />
          <button type="button" className="btn btn-primary" disabled={saving || !anyDirty || scheduleBlocked} onClick={() => void save()}>
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      </div>
    </ModalLayer>
  );
}
