import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Outlet, useMatch, useNavigate } from "react-router-dom";
import * as api from "../bridge/commands";
import { noteCallFailure } from "../layout/sessionEnded";
import { errorText } from "../bridge/errors";
import type { ArtifactDragRecord, WorkspaceListItem, WorkspaceSnapshot } from "../bridge/types";
import { BusyOverlay } from "../shared/BusyOverlay";
import { ConfirmDialog } from "../shared/ConfirmDialog";
import { SettingsDialog, type SettingsTab } from "../settings/SettingsDialog";
import {
  OPEN_GLOBAL_SETTINGS,
  WORKSPACE_SETTINGS_CHANGED,
  rememberForkPrompt,
  subscribeWorkspaceUiCommand,
  type OpenGlobalSettingsDetail,
} from "../signals/pageSignals";
import { activeRunStore, useActiveRunCounts } from "../stores/assistantStore";
import { UpdateBadge } from "../updates/UpdateBadge";
import { WorkspaceSettingsDialog } from "../workspace/WorkspaceSettingsDialog";
import { fleetCounters, workspaceWord } from "./fleetModel";
import { usePendingDecisionCounts } from "./usePendingDecisionCounts";
import { WorkspaceRail } from "./WorkspaceRail";
import { ErrorBanner } from "../shared/ErrorBanner";

const RAIL_KEY = "fleet.rail.collapsed";
const REFRESH_MS = 5000;
const FLASH_MS = 3000;
const OPTIMISTIC_RUN_MS = 12000;

export interface FleetOutletContext {
  workspaces: WorkspaceListItem[];
  loadWorkspaces: () => Promise<void>;
  /** Asks to delete a workspace, as its row's Delete does. */
  requestDelete: (id: string, title?: string) => void;
}

function readCollapsed(): boolean {
  try {
    return window.localStorage.getItem(RAIL_KEY) === "1";
  } catch {
    return false;
  }
}

export function FleetLayout() {
  const navigate = useNavigate();
  const match = useMatch("/workspace/:workspaceId");
  const selectedId = match?.params.workspaceId ?? null;
  const [workspaces, setWorkspaces] = useState<WorkspaceListItem[]>([]);
  // Until a list has come, nothing is drawn as if there were no workspaces.
  const [listed, setListed] = useState(false);
  // An action's failure stays until it is dismissed or another action goes through; the
  // list's own failure goes with the next list that comes.
  const [error, setError] = useState("");
  const [listError, setListError] = useState("");
  const [flash, setFlash] = useState("");
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [wsSettings, setWsSettings] = useState<{ open: boolean; workspaceId: string | null; snapshot: WorkspaceSnapshot | null }>({
    open: false,
    workspaceId: null,
    snapshot: null,
  });
  const [deleteTarget, setDeleteTarget] = useState<{ id: string; title: string; busy: boolean } | null>(null);
  const [appSettings, setAppSettings] = useState<{ open: boolean; tab: SettingsTab; providerAction: "new" | null; mcpSignIn: string | null }>({
    open: false,
    tab: "provider",
    providerAction: null,
    mcpSignIn: null,
  });
  const [forkBusyId, setForkBusyId] = useState<string | null>(null);
  const [runNowBusyId, setRunNowBusyId] = useState<string | null>(null);
  const [pauseBusyId, setPauseBusyId] = useState<string | null>(null);
  const [schedulerPaused, setSchedulerPausedState] = useState(false);
  const [schedulerBusy, setSchedulerBusy] = useState(false);
  const activeRuns = useActiveRunCounts();
  const pending = usePendingDecisionCounts();
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const busy = useRef({ fork: false, runNow: false, pause: false, scheduler: false });
  const bodyRef = useRef<HTMLDivElement>(null);
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const workspacesRef = useRef(workspaces);
  workspacesRef.current = workspaces;
  const wsSettingsRef = useRef(wsSettings);
  wsSettingsRef.current = wsSettings;

  const showFlash = useCallback((text: string) => {
    if (flashTimer.current) clearTimeout(flashTimer.current);
    setFlash(text);
    flashTimer.current = setTimeout(() => setFlash(""), FLASH_MS);
  }, []);

  const loadWorkspaces = useCallback(async () => {
    try {
      const list = await api.workspaceList();
      setWorkspaces(list ?? []);
      setListed(true);
      setListError("");
    } catch (e) {
      if (noteCallFailure(e)) return;
      setListError(errorText(e, "Failed to load workspaces."));
    }
  }, []);

  useEffect(() => {
    void loadWorkspaces();
    const timer = setInterval(() => void loadWorkspaces(), REFRESH_MS);
    api.getSchedulerPaused().then((paused) => setSchedulerPausedState(!!paused), () => {});
    return () => {
      clearInterval(timer);
      if (flashTimer.current) clearTimeout(flashTimer.current);
    };
  }, [loadWorkspaces]);

  const patchWorkspace = (id: string, patch: Partial<WorkspaceListItem>) =>
    setWorkspaces((list) => list.map((w) => (w.id === id ? { ...w, ...patch } : w)));

  const create = async () => {
    try {
      const id = await api.workspaceCreate();
      await loadWorkspaces();
      navigate(`/workspace/${encodeURIComponent(id)}`);
    } catch (e) {
      setError(errorText(e, "Failed to create workspace."));
    }
  };

  const openWorkspaceSettings = useCallback(async (id: string) => {
    try {
      const snapshot = await api.workspaceGetSnapshot(id);
      setWsSettings({ open: true, workspaceId: id, snapshot });
    } catch (e) {
      setError(errorText(e, "Failed to open workspace settings."));
    }
  }, []);

  const onWorkspaceSettingsChanged = useCallback(async () => {
    const id = wsSettingsRef.current.workspaceId;
    if (id) {
      try {
        const snapshot = await api.workspaceGetSnapshot(id);
        setWsSettings((s) => (s.workspaceId === id ? { ...s, snapshot } : s));
      } catch {
        // the dialog keeps the snapshot it has
      }
    }
    await loadWorkspaces();
  }, [loadWorkspaces]);

  const fork = useCallback(
    async (id: string, prompt?: string | null) => {
      if (busy.current.fork) return;
      busy.current.fork = true;
      setForkBusyId(id);
      const trimmed = (prompt ?? "").trim();
      try {
        const newId = await api.workspaceFork(id, trimmed || null);
        if (trimmed) rememberForkPrompt(newId, trimmed);
        setError("");
        await loadWorkspaces();
        navigate(`/workspace/${encodeURIComponent(newId)}`);
      } catch (e) {
        setError(errorText(e, "Failed to fork workspace."));
      } finally {
        busy.current.fork = false;
        setForkBusyId(null);
      }
    },
    [loadWorkspaces, navigate],
  );

  const confirmDelete = async () => {
    if (!deleteTarget) return;
    const target = deleteTarget;
    setDeleteTarget({ ...target, busy: true });
    try {
      await api.workspaceDelete(target.id);
      await loadWorkspaces();
      setDeleteTarget(null);
      if (selectedRef.current === target.id) navigate("/fleet", { replace: true });
    } catch (e) {
      setError(errorText(e, "Failed to delete workspace."));
      setDeleteTarget(null);
    }
  };

  const runNow = async (id: string) => {
    if (busy.current.runNow) return;
    busy.current.runNow = true;
    setRunNowBusyId(id);
    try {
      await api.workspaceRunNow(id);
      setError("");
      const runId = `optimistic-runnow:${id}`;
      activeRunStore.markRunStarted(id, runId);
      setTimeout(() => activeRunStore.markRunEnded(id, runId), OPTIMISTIC_RUN_MS);
    } catch (e) {
      setError(errorText(e, "Failed to start run."));
    } finally {
      busy.current.runNow = false;
      setRunNowBusyId(null);
    }
  };

  const togglePause = async (id: string, paused: boolean) => {
    if (busy.current.pause) return;
    busy.current.pause = true;
    setPauseBusyId(id);
    patchWorkspace(id, { schedulePaused: !paused });
    try {
      await api.workspaceSetSchedulePaused(id, !paused);
      setError("");
      await loadWorkspaces();
    } catch (e) {
      patchWorkspace(id, { schedulePaused: paused });
      setError(errorText(e, "Failed to update pause state."));
    } finally {
      busy.current.pause = false;
      setPauseBusyId(null);
    }
  };

  const toggleStar = async (id: string, starred: boolean) => {
    patchWorkspace(id, { starred: !starred });
    try {
      await api.workspaceSetStarred(id, !starred);
      setError("");
      await loadWorkspaces();
    } catch (e) {
      patchWorkspace(id, { starred });
      setError(errorText(e, "Failed to update star."));
    }
  };

  const toggleSchedulerPaused = async () => {
    if (busy.current.scheduler) return;
    busy.current.scheduler = true;
    setSchedulerBusy(true);
    const next = !schedulerPaused;
    setSchedulerPausedState(next);
    try {
      await api.setSchedulerPaused(next);
    } catch (e) {
      setSchedulerPausedState(!next);
      setError(errorText(e, "Failed to update global pause state."));
    } finally {
      busy.current.scheduler = false;
      setSchedulerBusy(false);
    }
  };

  const copyArtifact = async (destId: string, artifact: ArtifactDragRecord) => {
    if (destId === artifact.workspaceId) return showFlash("That artifact is already in this workspace.");
    try {
      await api.workspaceCopyPath(artifact.workspaceId, artifact.path, destId);
      setError("");
      const dest = workspacesRef.current.find((w) => w.id === destId);
      showFlash(`Copied “${artifact.name}” to ${dest ? dest.title || "workspace" : "workspace"}.`);
    } catch (e) {
      setError(errorText(e, `Failed to copy “${artifact.name}”.`));
    }
  };

  const toggleRail = () =>
    setCollapsed((value) => {
      const next = !value;
      try {
        window.localStorage.setItem(RAIL_KEY, next ? "1" : "0");
      } catch {
        // the flag then lasts for this page only
      }
      return next;
    });

  useEffect(() => {
    const onOpen = (event: Event) => {
      const detail = ((event as CustomEvent).detail ?? {}) as OpenGlobalSettingsDetail;
      setAppSettings({
        open: true,
        tab: (detail.tab as SettingsTab) || "provider",
        providerAction: detail.providerAction ?? null,
        mcpSignIn: detail.mcpSignIn ?? null,
      });
    };
    window.addEventListener(OPEN_GLOBAL_SETTINGS, onOpen);
    const stop = subscribeWorkspaceUiCommand((command) => {
      if (command.action === "settings") void openWorkspaceSettings(command.workspaceId);
      else if (command.action === "fork") void fork(command.workspaceId, command.prompt);
    });
    const onChanged = () => void onWorkspaceSettingsChanged();
    window.addEventListener(WORKSPACE_SETTINGS_CHANGED, onChanged);
    return () => {
      window.removeEventListener(OPEN_GLOBAL_SETTINGS, onOpen);
      window.removeEventListener(WORKSPACE_SETTINGS_CHANGED, onChanged);
      stop();
    };
  }, [openWorkspaceSettings, fork, onWorkspaceSettingsChanged]);

  useLayoutEffect(() => {
    document.documentElement.style.setProperty("--fleet-rail-width", collapsed ? "52px" : "248px");
  }, [collapsed]);

  useLayoutEffect(() => {
    const measure = () => {
      const top = bodyRef.current?.getBoundingClientRect().top ?? 0;
      document.documentElement.style.setProperty("--fleet-content-top", `${Math.round(top)}px`);
    };
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [error, listError, flash]);

  useEffect(
    () => () => {
      document.documentElement.style.removeProperty("--fleet-rail-width");
      document.documentElement.style.removeProperty("--fleet-content-top");
    },
    [],
  );

  const counters = fleetCounters(workspaces, activeRuns, pending);
  const requestDelete = (id: string, title?: string) => setDeleteTarget({ id, title: title || "this workspace", busy: false });
  const context: FleetOutletContext = { workspaces, loadWorkspaces, requestDelete };

  return (
    <div className="fleet-layout">
      <header className="fleet-topbar">
        <img src="/icon.svg" alt="" className="fleet-mark" width={24} height={24} />
        <div className="fleet-summary" role="status" aria-label="Fleet summary" hidden={!listed}>
          <span>
            <b>{counters.total}</b> {workspaceWord(counters.total)}
          </span>
          <span className="sep">·</span>
          <span>
            <b>{counters.periodic}</b> periodic
          </span>
          <span className="sep">·</span>
          <span>
            <b>{counters.running}</b> running
          </span>
          <span className="sep">·</span>
          <span className={counters.attention > 0 ? "attention-hot" : undefined}>
            <b>{counters.attention}</b> {counters.attention === 1 ? "needs" : "need"} attention
          </span>
        </div>
        <span className="fleet-spacer" />
        <UpdateBadge />
        <button
          type="button"
          className="icon-button"
          title="Settings"
          aria-label="Open settings"
          onClick={() => setAppSettings({ open: true, tab: "provider", providerAction: null, mcpSignIn: null })}
        >
          ⚙
        </button>
      </header>
      <div ref={bodyRef} className="fleet-body-wrap">
        {error || listError || flash ? (
          <div className="banner-stack">
            <ErrorBanner error={error} onDismiss={() => setError("")} />
            {listError !== error ? <ErrorBanner error={listError} /> : null}
            {flash ? <div className="banner banner-success">{flash}</div> : null}
          </div>
        ) : null}
        <div className="fleet-body">
          <WorkspaceRail
            workspaces={workspaces}
            listed={listed}
            selectedId={selectedId}
            attentionCounts={pending}
            activeRuns={activeRuns}
            collapsed={collapsed}
            schedulerPaused={schedulerPaused}
            schedulerPauseBusy={schedulerBusy}
            runNowBusyId={runNowBusyId}
            forkBusyId={forkBusyId}
            pauseBusyId={pauseBusyId}
            onToggleCollapsed={toggleRail}
            onSelect={(id) => navigate(`/workspace/${encodeURIComponent(id)}`)}
            onCreate={() => void create()}
            onToggleSchedulerPaused={() => void toggleSchedulerPaused()}
            onRunNow={(id) => void runNow(id)}
            onTogglePause={(id, paused) => void togglePause(id, paused)}
            onToggleStar={(id, starred) => void toggleStar(id, starred)}
            onSettings={(id) => void openWorkspaceSettings(id)}
            onFork={(id) => void fork(id, null)}
            onDelete={requestDelete}
            onArtifactDrop={(id, artifact) => void copyArtifact(id, artifact)}
          />
          <section className="fleet-detail">
            <Outlet context={context} />
          </section>
        </div>
      </div>
      <ConfirmDialog
        isOpen={!!deleteTarget}
        title="Delete workspace?"
        body={
          <>
            <b>{deleteTarget?.title}</b> will be permanently deleted, along with its agents, chat history, schedules, and
            artifacts. This cannot be undone.
          </>
        }
        confirmLabel="Delete workspace"
        confirmTone="danger"
        busy={!!deleteTarget?.busy}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setDeleteTarget((t) => (t && t.busy ? t : null))}
      />
      <BusyOverlay
        isOpen={!!forkBusyId}
        title="Forking workspace…"
        body="Copying agents, settings, and artifacts into the new workspace."
      />
      <SettingsDialog
        isOpen={appSettings.open}
        initialTab={appSettings.tab}
        initialProviderAction={appSettings.providerAction}
        initialMcpSignIn={appSettings.mcpSignIn}
        onClose={() => setAppSettings((s) => ({ ...s, open: false, providerAction: null, mcpSignIn: null }))}
      />
      <WorkspaceSettingsDialog
        isOpen={wsSettings.open}
        workspaceId={wsSettings.workspaceId}
        snapshot={wsSettings.snapshot}
        initialSelection={{ kind: "general" }}
        onClose={() => setWsSettings((s) => ({ ...s, open: false }))}
        onChanged={() => void onWorkspaceSettingsChanged()}
      />
    </div>
  );
}
