import { useLayoutEffect, useRef, useState } from "react";
import { useOutletContext, useParams } from "react-router-dom";
import type { FleetOutletContext } from "../fleet/FleetLayout";
import { AssistantTranscript, RunErrorRow } from "../transcript/AssistantTranscript";
import { AskUserCard } from "../decisions/AskUserCard";
import { ReplyAnnouncer } from "../transcript/ReplyAnnouncer";
import { PathGrantRequestCards } from "../decisions/PathGrantRequestCards";
import { PermissionRequestCards } from "../decisions/PermissionRequestCards";
import { useWaitingDecisions } from "../decisions/waitingDecisions";
import { useDrawerActions } from "./useDrawerActions";
import { useForkPrompt } from "./useForkPrompt";
import { useOpenedMark } from "./useOpenedMark";
import { useRunControls } from "./useRunControls";
import { useRunNotices } from "./useRunNotices";
import { useStopShortcut } from "./useStopShortcut";
import { useWorkspacePanels } from "./useWorkspacePanels";
import { useWorkspaceSession } from "./useWorkspaceSession";
import { useWorkspaceSnapshot } from "./useWorkspaceSnapshot";
import { WorkspaceDrawer } from "./WorkspaceDrawer";
import { ArtifactBrowser } from "./artifacts/ArtifactBrowser";
import { WorkspaceFilePreviewPanel } from "./preview/FilePreviewPanel";
import { WorkspaceHeader } from "./WorkspaceHeader";
import { WorkspaceSettingsDialog, type SettingsSelection } from "./WorkspaceSettingsDialog";
import { TaskAttentionBanner } from "./TaskActivity";
import { WorkspaceTaskTranscriptPanel } from "./WorkspaceTaskTranscriptPanel";
import { MIN_CHAT_WIDTH } from "./workspaceModel";

const EMPTY: never[] = [];

export function WorkspacePage() {
  const params = useParams();
  const workspaceId = params.workspaceId || "default";
  const isGeneric = workspaceId === "default";
  const { loadWorkspaces, workspaces, requestDelete } = useOutletContext<FleetOutletContext>();
  const listed = workspaces?.find((w) => w.id === workspaceId) ?? null;
  const broken = listed?.broken ?? null;
  const { snapshot, ownSnapshot, setSnapshot, loading, error, setError, unreachable, notFound, refresh } = useWorkspaceSnapshot(workspaceId);
  const { sessionId, session, streamingText, streamingThinking, loadOlder, deleteQueued, editQueued } = useWorkspaceSession(
    workspaceId,
    snapshot,
  );
  useOpenedMark(workspaceId, !!session?.isStreaming);
  useForkPrompt(workspaceId, snapshot, refresh, setError);
  const { activeRunId, stop, stopping, runNow, runNowBusy, togglePause, pauseBusy, lastRun, runError } = useRunControls(workspaceId, {
    snapshot,
    ownSnapshot,
    setSnapshot,
    sessionRuns: session?.runs,
    refresh,
    setError,
  });
  useStopShortcut(activeRunId, stop);
  const runNotices = useRunNotices(ownSnapshot, lastRun);
  const waiting = useWaitingDecisions(workspaceId, session?.pendingAskUser?.question ?? null);
  const {
    panels,
    preview,
    previewMaximized,
    setPreviewMaximized,
    setBody,
    choose,
    closePreview,
    closePreviewUnder,
    previewMemory,
    navigatePreview,
    viewTask,
    closeTask,
    selectArtifact,
    deletePreviewed,
  } = useWorkspacePanels(workspaceId, ownSnapshot, { refresh, setError });
  const { agentAction, agentError, removeAgent, openOutside, addFiles } = useDrawerActions(workspaceId, refresh, setError);
  const [settings, setSettings] = useState<{ open: boolean; selection: SettingsSelection }>({
    open: false,
    selection: { kind: "general" },
  });

  const messages = session?.messages ?? EMPTY;
  const hydrating = !messages.length && (loading || !ownSnapshot);

  if (broken) {
    const other = broken.kind === "otherWorkspace";
    return (
      <div className="workspace-page">
        <div className="page-state workspace-broken" role="alert">
          <p className="page-error">
            {other
              ? "This workspace cannot be opened: its folder holds another workspace."
              : "This workspace cannot be opened: its configuration file cannot be read."}
          </p>
          <p>
            <code>{broken.path}</code>
          </p>
          <p className="broken-error">{broken.error}</p>
          <p>
            {other
              ? "Nothing in that folder was changed. Put this workspace's own folder back in its place, or restart VEXA once the folder's name and its configuration agree."
              : "Nothing in its folder was changed. Correct or restore the file, then restart VEXA."}
          </p>
        </div>
      </div>
    );
  }

  // An address that never gave a snapshot shows its failure alone: no header, no
  // conversation, no composer. A listed workspace whose folder is gone says what the user
  // can do about it.
  if (unreachable && notFound && listed) {
    return (
      <div className="workspace-page">
        <div className="page-state workspace-gone" role="alert">
          <p className="page-error">This workspace's folder is gone.</p>
          <p className="broken-error">{error}</p>
          <p>It was moved, renamed or deleted outside VEXA. Put the folder back where it was and try again, or delete the workspace to take it off the list.</p>
          <div className="page-state-actions">
            <button type="button" className="btn" onClick={() => void refresh(true)}>
              Try again
            </button>
            <button type="button" className="btn btn-danger" onClick={() => requestDelete(workspaceId, listed.title)}>
              Delete workspace…
            </button>
          </div>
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
        activeRunId={activeRunId}
        runActive={!!activeRunId}
        runNowBusy={runNowBusy}
        pauseBusy={pauseBusy}
        stopping={stopping}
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
              runs={session?.runs}
              waiting={waiting}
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
            onSelectMemory={previewMemory}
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
            onViewTask={viewTask}
          />
        ) : null}
        {preview ? (
          <WorkspaceFilePreviewPanel
            workspaceId={workspaceId}
            kind={preview.kind}
            entry={{ ...preview.entry, viewer: "viewer" in preview.entry ? preview.entry.viewer : "" }}
            onClose={closePreview}
            onNavigate={navigatePreview}
            onDelete={preview.kind === "artifact" ? () => void deletePreviewed() : undefined}
            maximized={previewMaximized}
            onMaximizedChange={setPreviewMaximized}
          />
        ) : null}
        {panels.viewingTask ? (
          <WorkspaceTaskTranscriptPanel
            task={(ownSnapshot?.tasks ?? EMPTY).find((t) => t.id === panels.viewingTask?.id) ?? panels.viewingTask}
            onClose={closeTask}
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
