import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useOutletContext, useParams } from "react-router-dom";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { onReconnect, uploadWorkspaceFile } from "../bridge/transport";
import { hasNativeDialogs, pickBrowserFiles } from "../shared/fileDialogs";
import type { WorkspaceArtifact, WorkspaceSnapshot } from "../bridge/types";
import type { FleetOutletContext } from "../fleet/FleetLayout";
import { MCP_SERVERS_CHANGED, takeForkPrompt, WORKSPACE_SETTINGS_CHANGED } from "../signals/pageSignals";
import { noteCallFailure } from "../layout/sessionEnded";
import { assistantStore, sessionEventCount, useActiveRunStore, useAssistantStore } from "../stores/assistantStore";
import { coalesced } from "../shared/coalesce";
import { isActiveStatus } from "../stores/sessionState";
import { setWorkspaceUnreachable } from "../stores/unreachableWorkspaces";
import { AssistantTranscript, RunErrorRow } from "../transcript/AssistantTranscript";
import { AskUserCard } from "../decisions/AskUserCard";
import { ReplyAnnouncer } from "../transcript/ReplyAnnouncer";
import { PathGrantRequestCards } from "../decisions/PathGrantRequestCards";
import { PermissionRequestCards } from "../decisions/PermissionRequestCards";
import { barSelection } from "../composer/contextBarLogic";
import { useChatInset } from "./useChatInset";
import { WorkspaceDrawer } from "./WorkspaceDrawer";
import { ArtifactBrowser } from "./artifacts/ArtifactBrowser";
import { WorkspaceFilePreviewPanel } from "./preview/FilePreviewPanel";
import { isPreviewableImage } from "./preview/previewModel";
import { WorkspaceHeader } from "./WorkspaceHeader";
import { WorkspaceSettingsDialog, type SettingsSelection } from "./WorkspaceSettingsDialog";
import { TaskAttentionBanner } from "./TaskActivity";
import { WorkspaceTaskTranscriptPanel } from "./WorkspaceTaskTranscriptPanel";
import {
  activeRunsOf,
  choosePanel,
  emptyPanelState,
  entryForPath,
  isUnderPath,
  isStopShortcut,
  latestRun,
  MIN_CHAT_WIDTH,
  runErrorOf,
  mcpFailureNotices,
  type McpServerStatus,
  type PanelName,
  type WorkspacePanelState,
} from "./workspaceModel";

const POLL_MS = 5000;
const PAGE_SIZE = 100;
const SNAPSHOT_OPTIONS = { includeSessionPayload: false };
const EMPTY: never[] = [];
const EMPTY_NOTICES: string[] = [];

const panelStates = new Map<string, WorkspacePanelState>();

// One mark in flight per workspace: run ends that come faster than the answers are marked by
// one more call after it, not by a pile of them.
const openedMarks = new Map<string, () => Promise<void>>();
function markOpened(workspaceId: string): void {
  let mark = openedMarks.get(workspaceId);
  if (!mark) {
    mark = coalesced(() => api.workspaceMarkOpened(workspaceId).then(() => {}, () => {}));
    openedMarks.set(workspaceId, mark);
  }
  void mark();
}

export function WorkspacePage() {
  const params = useParams();
  const workspaceId = params.workspaceId || "default";
  const isGeneric = workspaceId === "default";
  const { loadWorkspaces, workspaces } = useOutletContext<FleetOutletContext>();
  const broken = workspaces?.find((w) => w.id === workspaceId)?.broken ?? null;
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [runNowBusy, setRunNowBusy] = useState(false);
  const [pauseBusy, setPauseBusy] = useState(false);
  const [stoppingRunId, setStoppingRunId] = useState<string | null>(null);
  const [agentAction, setAgentAction] = useState("");
  const [agentError, setAgentError] = useState("");
  const [settings, setSettings] = useState<{ open: boolean; selection: SettingsSelection }>({
    open: false,
    selection: { kind: "general" },
  });
  const [panels, setPanelsState] = useState<WorkspacePanelState>(() => panelStates.get(workspaceId) ?? emptyPanelState);
  const loadedUpdatedAt = useRef<number | null>(null);
  // The session's events applied when its messages were last read (or found followed).
  const loadedEvents = useRef(0);
  const takenForkPrompts = useRef(new Set<string>());
  const current = useRef({ workspaceId, snapshot });
  current.current = { workspaceId, snapshot };

  const setPanels = useCallback(
    (change: (state: WorkspacePanelState) => WorkspacePanelState) =>
      setPanelsState((state) => {
        const next = change(state);
        panelStates.set(current.current.workspaceId, next);
        return next;
      }),
    [],
  );
  useEffect(() => setPanelsState(panelStates.get(workspaceId) ?? emptyPanelState), [workspaceId]);

  // The tab's session is bound as soon as a send answers, so the first message of a new
  // workspace shows at once; the snapshot's session serves until then.
  const tabSessionId = useAssistantStore((s) => s.activeSessionByTab[`workspace:${workspaceId}`] ?? null);
  const snapshotSessionId = snapshot && snapshot.workspaceId === workspaceId ? (snapshot.session?.id ?? null) : null;
  const sessionId = tabSessionId ?? snapshotSessionId;
  const session = useAssistantStore((s) => (sessionId ? s.sessions[sessionId] : undefined));
  const streamingText = useAssistantStore((s) => (sessionId ? s.streamingText[sessionId] : undefined));
  const streamingThinking = useAssistantStore((s) => (sessionId ? s.streamingThinking[sessionId] : undefined));

  const load = useCallback(async (showLoading: boolean) => {
    const id = current.current.workspaceId;
    if (showLoading) setLoading(true);
    try {
      const next = await api.workspaceGetSnapshot(id, SNAPSHOT_OPTIONS);
      if (current.current.workspaceId !== id) return;
      setSnapshot((previous) =>
        previous ? { ...next, messages: previous.messages ?? [], toolCalls: previous.toolCalls ?? [] } : next,
      );
      setError("");
      const s = next.session;
      if (s) {
        assistantStore.setActiveSessionForTab(`workspace:${id}`, s.id);
        const known = assistantStore.get().sessions[s.id];
        const changed = s.updatedAt !== loadedUpdatedAt.current && !known?.isStreaming;
        // The session's events brought its changes into the store as they happened: the
        // messages are read again only for a change that came without them.
        const followed = !!known && loadedUpdatedAt.current !== null && sessionEventCount(s.id) !== loadedEvents.current;
        if (known && changed && followed) {
          loadedUpdatedAt.current = s.updatedAt;
          loadedEvents.current = sessionEventCount(s.id);
        } else if (!known || changed) {
          const events = sessionEventCount(s.id);
          const [page, runs] = await Promise.all([
            api.assistantLoadSessionMessagesPage({ sessionId: s.id, before: null, limit: PAGE_SIZE, includeAncestors: true }),
            api.assistantListRuns(s.id),
          ]);
          if (current.current.workspaceId !== id) return;
          assistantStore.loadSessionData(s.id, {
            session: s,
            messages: page.messages ?? [],
            runs: runs ?? [],
            toolCalls: page.toolCalls ?? [],
            queuedMessageIds: next.queuedMessageIds ?? [],
            cursor: page.nextCursor ?? null,
            hasMore: !!page.hasMore,
            totalCount: page.totalCount,
          });
          loadedUpdatedAt.current = s.updatedAt;
          loadedEvents.current = events;
        }
        // The store lives in memory: after a reload only the native side knows the question.
        assistantStore.restoreAskUserPending(s.id, next.pendingAskUser);
      }
    } catch (e) {
      if (noteCallFailure(e)) return;
      if (current.current.workspaceId === id) setError(errorText(e, "Failed to load workspace."));
    } finally {
      if (current.current.workspaceId === id) setLoading(false);
    }
  }, []);

  // Polls, run ends and actions ask for the snapshot at any rate: one read at a time.
  const refreshQuietly = useMemo(() => coalesced(() => load(false)), [load]);
  const refresh = useCallback(
    (showLoading: boolean) => (showLoading ? load(true) : refreshQuietly()),
    [load, refreshQuietly],
  );

  useEffect(() => {
    loadedUpdatedAt.current = null;
    void refresh(true);
    const timer = setInterval(() => void refresh(false), POLL_MS);
    return () => clearInterval(timer);
  }, [workspaceId, refresh]);

  // Events sent while the event socket was down are lost: read the page's state again.
  useEffect(() => onReconnect(() => void refresh(false)), [refresh]);

  // Settings saved elsewhere (the rail's dialog) show here at once, not at the next poll.
  useEffect(() => {
    const onChange = () => void refresh(false);
    window.addEventListener(WORKSPACE_SETTINGS_CHANGED, onChange);
    return () => window.removeEventListener(WORKSPACE_SETTINGS_CHANGED, onChange);
  }, [refresh]);

  // Mark opened on arrival, on leaving, and when a run ends while the workspace is shown:
  // what it did has been seen.
  useEffect(() => {
    markOpened(workspaceId);
    return () => markOpened(workspaceId);
  }, [workspaceId]);
  const streaming = !!session?.isStreaming;
  const shownStreaming = useRef({ workspaceId, streaming });
  useEffect(() => {
    const was = shownStreaming.current;
    shownStreaming.current = { workspaceId, streaming };
    if (was.workspaceId === workspaceId && was.streaming && !streaming) markOpened(workspaceId);
  }, [workspaceId, streaming]);

  // A forked workspace sends the prompt it was forked with.
  useEffect(() => {
    if (!snapshot || snapshot.workspaceId !== workspaceId || takenForkPrompts.current.has(workspaceId)) return;
    const prompt = takeForkPrompt(workspaceId);
    if (!prompt) return;
    takenForkPrompts.current.add(workspaceId);
    const stillHere = () => current.current.workspaceId === workspaceId;
    (async () => {
      try {
        const { session: s, providerConnectionId } = await api.workspaceGetOrCreateSession(workspaceId);
        if (!providerConnectionId) throw new Error("Add an enabled assistant provider connection before sending the fork prompt.");
        assistantStore.initSession(s);
        assistantStore.setActiveSessionForTab(`workspace:${workspaceId}`, s.id);
        const sent = await api.assistantSendMessage(s.id, prompt, providerConnectionId, []);
        if (!stillHere()) return;
        assistantStore.addMessage(s.id, sent.message);
        if (sent.queued) assistantStore.markMessageQueued(s.id, sent.message.id);
        await refresh(false);
      } catch (e) {
        if (stillHere()) setError(errorText(e, "Failed to start the fork prompt."));
      }
    })();
  }, [snapshot, workspaceId, refresh]);

  const ownSnapshot = snapshot && snapshot.workspaceId === workspaceId ? snapshot : null;
  // Stop follows the run events at once; the snapshot fills in runs the events have not told.
  const liveActiveIds = useActiveRunStore((s) => s.activeRunsByWorkspace[workspaceId] ?? EMPTY);
  const sessionRuns = session?.runs;
  const activeIds = useMemo(
    () => activeRunsOf(ownSnapshot?.runs, sessionRuns, liveActiveIds),
    [ownSnapshot, sessionRuns, liveActiveIds],
  );
  const activeRun = activeIds.length ? { id: activeIds[0] } : null;

  useEffect(() => {
    if (stoppingRunId && !activeIds.includes(stoppingRunId)) setStoppingRunId(null);
  }, [activeIds, stoppingRunId]);

  // A run of the workspace that ended brings its counters and last-run state up to date.
  const seenActive = useRef({ workspaceId, ids: liveActiveIds });
  useEffect(() => {
    const seen = seenActive.current;
    const ended = seen.workspaceId === workspaceId && seen.ids.some((id) => !liveActiveIds.includes(id));
    seenActive.current = { workspaceId, ids: liveActiveIds };
    if (ended) void refresh(false);
  }, [workspaceId, liveActiveIds, refresh]);

  const stop = useCallback(
    async (runId: string) => {
      if (!runId || stoppingRunId) return;
      setStoppingRunId(runId);
      try {
        await api.assistantCancelRun(runId);
        setError("");
        await refresh(false);
      } catch (e) {
        setError(errorText(e, "Failed to stop run."));
        setStoppingRunId(null);
      }
    },
    [stoppingRunId, refresh],
  );

  useEffect(() => {
    if (!activeRun) return;
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as Element | null;
      const insideTerminal = !!target?.closest?.("[data-terminal-widget]");
      const selection = window.getSelection()?.toString() ?? "";
      if (!isStopShortcut(e, selection.length > 0, insideTerminal)) return;
      e.preventDefault();
      e.stopPropagation();
      void stop(activeRun.id);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [activeRun, stop]);

  const runNow = async () => {
    if (runNowBusy) return;
    setRunNowBusy(true);
    try {
      await api.workspaceRunNow(workspaceId);
      setError("");
      await refresh(false);
    } catch (e) {
      setError(errorText(e, "Failed to start run."));
    } finally {
      setRunNowBusy(false);
    }
  };

  const togglePause = async (paused: boolean) => {
    if (pauseBusy || !snapshot) return;
    const previous = !!snapshot.schedulePaused;
    setPauseBusy(true);
    setSnapshot((s) => (s ? { ...s, schedulePaused: paused } : s));
    try {
      await api.workspaceSetSchedulePaused(workspaceId, paused);
      setError("");
      await refresh(false);
    } catch (e) {
      setSnapshot((s) => (s ? { ...s, schedulePaused: previous } : s));
      setError(errorText(e, "Failed to update pause state."));
    } finally {
      setPauseBusy(false);
    }
  };

  const removeAgent = async (agentId: string) => {
    setAgentAction(`remove:${agentId}`);
    setAgentError("");
    try {
      await api.workspaceDeleteAgent(workspaceId, agentId);
      await refresh(false);
    } catch (e) {
      setAgentError(errorText(e, "Failed to remove agent."));
    } finally {
      setAgentAction("");
    }
  };

  const openOutside = async (target: "system" | "editor" | "terminal") => {
    try {
      await api.openWorkspacePath(workspaceId, null, target);
    } catch (e) {
      setError(errorText(e, `Failed to open the workspace in the ${target}.`));
    }
  };

  const addFiles = async () => {
    if (!hasNativeDialogs()) {
      // In a browser: its own picker, each file streamed to the workspace in turn.
      const files = await pickBrowserFiles({ multiple: true });
      if (!files.length) return;
      try {
        for (const file of files) await uploadWorkspaceFile(workspaceId, file, file.name);
      } catch (e) {
        setError(errorText(e, "Failed to add files."));
      }
      await refresh(false);
      return;
    }
    try {
      const picked = await api.dialogOpen({ multiple: true, title: "Add files to workspace" });
      const paths = (Array.isArray(picked) ? picked : [picked]).filter((p): p is string => typeof p === "string");
      if (!paths.length) return;
      await api.workspaceImportFiles(workspaceId, paths);
      await refresh(false);
    } catch (e) {
      setError(errorText(e, "Failed to add files."));
    }
  };

  const loadOlder = useCallback(async () => {
    if (!sessionId) return;
    const state = assistantStore.get().sessions[sessionId];
    if (!state || !state.hasOlderMessages || !state.olderMessageCursor || state.isLoadingOlderMessages) return;
    assistantStore.setOlderMessagesLoading(sessionId, true);
    try {
      const page = await api.assistantLoadSessionMessagesPage({
        sessionId,
        before: state.olderMessageCursor,
        limit: PAGE_SIZE,
        includeAncestors: true,
      });
      assistantStore.prependMessagePage(sessionId, page.messages ?? [], page.toolCalls ?? [], page.nextCursor ?? null, !!page.hasMore, page.totalCount);
    } catch (e) {
      console.error("[Workspace] Failed to load older messages:", e);
      assistantStore.setOlderMessagesLoading(sessionId, false);
    }
  }, [sessionId]);

  const deleteQueued = useCallback(
    (messageId: string) => {
      if (!sessionId) return;
      api.assistantDeleteQueuedMessage(sessionId, messageId).catch((e) => console.error("[Workspace] Failed to delete queued message:", e));
    },
    [sessionId],
  );
  const editQueued = useCallback(
    (messageId: string, text: string) => {
      if (!sessionId) return;
      return api.assistantEditQueuedMessage(sessionId, messageId, text).catch((e) => console.error("[Workspace] Failed to edit queued message:", e));
    },
    [sessionId],
  );

  const runs = session?.runs?.length ? session.runs : (ownSnapshot?.runs ?? EMPTY);
  const lastRun = latestRun(runs);
  const runError = runErrorOf(lastRun);
  // A run connects the attached MCP servers; once it ends, their views say which failed.
  const [servers, setServers] = useState<McpServerStatus[]>([]);
  const endedRun = lastRun && !isActiveStatus(lastRun.status) ? lastRun.id : "";
  const announceRunEnd = useRef<(() => Promise<void>) | null>(null);
  useEffect(() => {
    let live = true;
    let own: Event | null = null;
    const load = coalesced(() =>
      api.getMcpServers().then(
        (list) => {
          if (live) setServers(list ?? []);
        },
        (e) => console.error("[Workspace] Failed to load MCP servers:", e),
      ),
    );
    // Every view of the servers reads them again, this page with them; the next run end
    // waits for those reads, so ends that come faster than answers are told once more.
    const announce = coalesced(async () => {
      own = new Event(MCP_SERVERS_CHANGED);
      const read = load();
      window.dispatchEvent(own);
      await read;
    });
    const onChange = (event: Event) => {
      if (event !== own) void load();
    };
    announceRunEnd.current = announce;
    void load();
    window.addEventListener(MCP_SERVERS_CHANGED, onChange);
    return () => {
      live = false;
      announceRunEnd.current = null;
      window.removeEventListener(MCP_SERVERS_CHANGED, onChange);
    };
  }, []);
  useEffect(() => {
    if (endedRun) void announceRunEnd.current?.();
  }, [endedRun]);
  const runNotices = useMemo(() => {
    if (!ownSnapshot) return EMPTY_NOTICES;
    const { attachedIds, disabledIds } = barSelection(ownSnapshot);
    const notices = mcpFailureNotices(lastRun, servers, attachedIds, disabledIds);
    return notices.length ? notices : EMPTY_NOTICES;
  }, [lastRun, servers, ownSnapshot]);
  const messages = session?.messages ?? EMPTY;
  const hydrating = !messages.length && (loading || !ownSnapshot);
  // An address that never gave a snapshot shows its failure alone: no header, no
  // conversation, no composer.
  const unreachable = !ownSnapshot && !loading && !!error;
  const choose = (panel: PanelName | null) => setPanels((state) => choosePanel(state, panel));
  const [body, setBody] = useState<HTMLDivElement | null>(null);
  const preview = ownSnapshot && panels.activePanel ? panels.previewEntry : null;
  const [previewMaximized, setPreviewMaximized] = useState(false);
  const drawerOpen = !!ownSnapshot && panels.activePanel !== null;
  useChatInset(body, { drawerOpen, sidePanelOpen: !!preview || (drawerOpen && !!panels.viewingTask), maximized: !!preview && previewMaximized });
  const closePreviewUnder = (path: string) =>
    setPanels((s) => (s.previewEntry && isUnderPath(s.previewEntry.entry.path, path) ? { ...s, previewEntry: null } : s));
  const selectArtifact = async (entry: WorkspaceArtifact) => {
    // In a browser a picture shows in the page's own preview: no desktop app is at hand.
    const inPage = !hasNativeDialogs() && isPreviewableImage(entry.path);
    if (entry.viewer === "external" && !inPage) {
      try {
        await api.openWorkspacePath(workspaceId, entry.relativePath, "system");
      } catch (e) {
        const reason = typeof e === "string" ? ` ${e}` : "";
        setError(`Failed to open ${entry.name} with the system app.${reason}`);
      }
      return;
    }
    setPanels((s) => ({ ...s, previewEntry: { kind: "artifact", entry }, viewingTask: null }));
  };
  const deletePreviewed = async () => {
    const entry = panels.previewEntry?.entry;
    if (!entry) return;
    try {
      await api.workspaceDeletePath(workspaceId, entry.path);
      setPanels((s) => ({ ...s, previewEntry: null }));
      await refresh(false);
    } catch (e) {
      console.error("[Workspace] Failed to delete artifact:", e);
      window.alert(`Failed to delete “${entry.name}”: ${errorText(e, "")}`);
    }
  };

  useEffect(() => {
    setWorkspaceUnreachable(workspaceId, unreachable);
    return () => setWorkspaceUnreachable(workspaceId, false);
  }, [workspaceId, unreachable]);

  if (broken) {
    return (
      <div className="workspace-page">
        <div className="page-state workspace-broken" role="alert">
          <p className="page-error">This workspace cannot be opened: its configuration file cannot be read.</p>
          <p>
            <code>{broken.path}</code>
          </p>
          <p className="broken-error">{broken.error}</p>
          <p>Nothing in its folder was changed. Correct or restore the file, then restart VEXA.</p>
        </div>
      </div>
    );
  }

  if (unreachable) {
    return (
      <div className="workspace-page">
        <div className="page-state" role="alert">
          <p className="page-error">{error}</p>
        </div>
      </div>
    );
  }

  return (
    <div className="workspace-page">
      <WorkspaceHeader
        snapshot={ownSnapshot}
        workspaceId={workspaceId}
        isGeneric={isGeneric}
        messageCount={session?.totalMessageCount ?? messages.length}
        memories={ownSnapshot?.memories ?? EMPTY}
        artifactCount={ownSnapshot?.artifactCount ?? 0}
        artifactCountCapped={!!ownSnapshot?.artifactCountCapped}
        activePanel={panels.activePanel}
        onPanel={(toggle) => choose(toggle(panels.activePanel))}
        onRunNow={() => void runNow()}
        onTogglePause={(paused) => void togglePause(paused)}
        onStop={(runId) => void stop(runId)}
        onTitleSaved={(title) => {
          setSnapshot((s) => (s ? { ...s, title } : s));
          // A poll that left before the rename would bring the old title back.
          void refresh(false);
          void loadWorkspaces();
        }}
        activeRunId={activeRun?.id ?? null}
        runActive={!!activeRun}
        runNowBusy={runNowBusy}
        pauseBusy={pauseBusy}
        stopping={!!stoppingRunId}
      />
      <TaskAttentionBanner tasks={ownSnapshot?.tasks ?? EMPTY} />
      <div ref={setBody} className="workspace-body">
        {error ? (
          <div className="banner banner-error workspace-error" role="alert">
            {error}
          </div>
        ) : null}
        <WorkspaceChatArea>
          <ReplyAnnouncer key={sessionId ?? ""} sessionId={sessionId} />
          {messages.length ? (
            <>
            <AssistantTranscript
              messages={messages}
              workspaceId={workspaceId}
              toolCalls={session?.toolCalls}
              streamingText={streamingText}
              streamingThinking={streamingThinking}
              isStreaming={!!session?.isStreaming}
              runError={runError?.text ?? null}
              runErrorIsLimit={!!runError?.isLimit}
              runNotices={runNotices}
              runStartedAt={session?.runStartedAt ?? null}
              queuedMessageIds={session?.queuedMessageIds}
              onDeleteQueuedMessage={deleteQueued}
              onEditQueuedMessage={editQueued}
              hasOlderMessages={!!session?.hasOlderMessages}
              isLoadingOlderMessages={!!session?.isLoadingOlderMessages}
              onLoadOlderMessages={loadOlder}
            />
            <div className="decision-area">
              <AskUserCard sessionId={sessionId} />
              <PermissionRequestCards workspaceId={workspaceId} />
              <PathGrantRequestCards workspaceId={workspaceId} />
            </div>
            </>
          ) : hydrating ? (
            <div className="page-note" aria-busy="true">
              Loading conversation…
            </div>
          ) : runError && !session?.isStreaming ? (
            // The failed run took its unanswered message with it; its error stays until the next send.
            <div className="chat-error-only">
              <RunErrorRow text={runError.text} isLimit={runError.isLimit} />
            </div>
          ) : (
            <div className="empty-state">
              <h2>Start a conversation</h2>
              <p>
                Type a message in the terminal below to begin. This workspace can search the web, create documents, and use
                any attached MCP servers.
              </p>
            </div>
          )}
        </WorkspaceChatArea>
        {ownSnapshot && panels.activePanel ? (
          <WorkspaceDrawer
            panel={panels.activePanel}
            snapshot={ownSnapshot}
            isGeneric={isGeneric}
            agentAction={agentAction}
            agentError={agentError}
            onClose={() => choose(null)}
            onAddAgent={() => setSettings({ open: true, selection: { kind: "agent", agentId: null } })}
            onEditAgent={(agentId) => setSettings({ open: true, selection: { kind: "agent", agentId } })}
            onRemoveAgent={(agentId) => void removeAgent(agentId)}
            onAddFiles={() => void addFiles()}
            onOpenOutside={(target) => void openOutside(target)}
            onSelectMemory={(entry) => setPanels((s) => ({ ...s, previewEntry: { kind: "memory", entry }, viewingTask: null }))}
            previewPath={preview?.kind === "memory" ? preview.entry.path : null}
            artifactsPanel={
              <ArtifactBrowser
                workspaceId={workspaceId}
                artifactCount={ownSnapshot.artifactCount ?? 0}
                artifactCountCapped={!!ownSnapshot.artifactCountCapped}
                artifactLatestModifiedAt={ownSnapshot.artifactLatestModifiedAt ?? 0}
                onSelect={(entry) => void selectArtifact(entry)}
                previewPath={preview?.kind === "artifact" ? preview.entry.path : null}
                onDeleted={closePreviewUnder}
                onMoved={closePreviewUnder}
              />
            }
            onTasksChanged={() => refresh(false)}
            onViewTask={(task) => setPanels((s) => ({ ...s, viewingTask: task, previewEntry: null }))}
          />
        ) : null}
        {preview ? (
          <WorkspaceFilePreviewPanel
            workspaceId={workspaceId}
            kind={preview.kind}
            entry={{ ...preview.entry, viewer: "viewer" in preview.entry ? preview.entry.viewer : "" }}
            onClose={() => setPanels((s) => ({ ...s, previewEntry: null }))}
            onNavigate={(path) => setPanels((s) => ({ ...s, previewEntry: entryForPath(ownSnapshot, path), viewingTask: null }))}
            onDelete={preview.kind === "artifact" ? () => void deletePreviewed() : undefined}
            maximized={previewMaximized}
            onMaximizedChange={setPreviewMaximized}
          />
        ) : null}
        {panels.viewingTask ? (
          <WorkspaceTaskTranscriptPanel
            task={(ownSnapshot?.tasks ?? EMPTY).find((t) => t.id === panels.viewingTask?.id) ?? panels.viewingTask}
            onClose={() => setPanels((s) => ({ ...s, viewingTask: null }))}
          />
        ) : null}
      </div>
      <WorkspaceSettingsDialog
        isOpen={settings.open}
        workspaceId={workspaceId}
        snapshot={ownSnapshot}
        initialSelection={settings.selection}
        onClose={() => setSettings((s) => ({ ...s, open: false }))}
        onChanged={() => void refresh(false)}
      />
    </div>
  );
}

/** The chat column; publishes its centre and width for the composer. */
function WorkspaceChatArea({ children }: { children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    const publish = () => {
      frame = 0;
      const own = el.getBoundingClientRect();
      const parent = el.parentElement?.getBoundingClientRect() ?? own;
      const left = Math.max(own.left, parent.left);
      const column = own.right - left;
      const width = Math.max(column, MIN_CHAT_WIDTH);
      document.documentElement.style.setProperty("--chat-card-center", `${left + width / 2}px`);
      document.documentElement.style.setProperty("--chat-card-width", `${width}px`);
      // A composer wider than its column reaches under the side panel, which then ends above it.
      if (el.parentElement) el.parentElement.dataset.composer = column < MIN_CHAT_WIDTH ? "wide" : "";
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(publish);
    };
    publish();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    observer?.observe(el);
    if (el.parentElement) observer?.observe(el.parentElement);
    return () => {
      observer?.disconnect();
      if (frame) cancelAnimationFrame(frame);
      document.documentElement.style.removeProperty("--chat-card-center");
      document.documentElement.style.removeProperty("--chat-card-width");
      if (el.parentElement) delete el.parentElement.dataset.composer;
    };
  }, []);
  return (
    <div ref={ref} className="chat-area">
      {children}
    </div>
  );
}
