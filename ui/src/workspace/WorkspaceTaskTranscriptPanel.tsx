// A delegated task's own session, read-only: loaded on demand into the session store,
// where live session events keep it current while the task runs.
import { useCallback, useEffect, useState } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { WorkspaceTask } from "../bridge/types";
import { assistantStore, useAssistantStore } from "../stores/assistantStore";
import { AssistantTranscript } from "../transcript/AssistantTranscript";
import { reportFailure } from "../layout/sessionEnded";
import { taskStatusShown } from "./taskLogic";

const PAGE_SIZE = 100;
const STATUS_LABELS: Record<string, string> = {
  pending: "Pending",
  running: "Running",
  completed: "Completed",
  failed: "Failed",
  cancelled: "Cancelled",
};

export function WorkspaceTaskTranscriptPanel({ task, onClose }: { task: WorkspaceTask | null; onClose: () => void }) {
  const sessionId = task?.sessionId ?? null;
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const entry = useAssistantStore((s) => (sessionId ? s.sessions[sessionId] : undefined));
  const streamingText = useAssistantStore((s) => (sessionId ? s.streamingText[sessionId] : undefined));
  const streamingThinking = useAssistantStore((s) => (sessionId ? s.streamingThinking[sessionId] : undefined));

  useEffect(() => {
    setError("");
    if (!sessionId || assistantStore.get().sessions[sessionId]) {
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    Promise.all([
      api.assistantGetSession(sessionId),
      api.assistantLoadSessionMessagesPage({ sessionId, before: null, limit: PAGE_SIZE, includeAncestors: true }),
      api.assistantListRuns(sessionId),
    ])
      .then(([session, page, runs]) => {
        if (!live) return;
        if (!session) {
          setError("Session not found.");
          return;
        }
        assistantStore.loadSessionData(sessionId, {
          session,
          messages: page?.messages ?? [],
          runs: runs ?? [],
          toolCalls: page?.toolCalls ?? [],
          queuedMessageIds: [],
          cursor: page?.nextCursor ?? null,
          hasMore: !!page?.hasMore,
          totalCount: page?.totalCount,
        });
      })
      .catch((e) => live && setError(typeof e === "string" ? e : errorText(e, "Failed to load transcript.")))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [sessionId]);

  const loadOlder = useCallback(async () => {
    if (!sessionId) return;
    const state = assistantStore.get().sessions[sessionId];
    if (!state || !state.hasOlderMessages || !state.olderMessageCursor || state.isLoadingOlderMessages) return;
    assistantStore.setOlderMessagesLoading(sessionId, true);
    try {
      const page = await api.assistantLoadSessionMessagesPage({ sessionId, before: state.olderMessageCursor, limit: PAGE_SIZE, includeAncestors: true });
      assistantStore.prependMessagePage(sessionId, page.messages ?? [], page.toolCalls ?? [], page.nextCursor ?? null, !!page.hasMore, page.totalCount);
    } catch (e) {
      reportFailure("[WorkspaceTaskTranscriptPanel] Failed to load older messages:", e);
      assistantStore.setOlderMessagesLoading(sessionId, false);
    }
  }, [sessionId]);

  if (!task) return null;
  const messages = entry?.messages ?? [];
  const statusClass = ["running", "completed", "failed"].includes(task.status) ? ` status-${task.status}` : "";
  // A usage limit, or a reply that came with warnings, is said as the task's row says it.
  const shown = taskStatusShown(task);
  const statusLabel = shown.tone === "limit" || shown.tone === "warnings" ? shown.label : (STATUS_LABELS[task.status] ?? task.status);
  let body: React.ReactNode;
  if (!sessionId) body = <p className="pane-empty">This task has no session transcript — it has not run yet, or its session was discarded.</p>;
  else if (loading && !messages.length) body = <p className="pane-empty">Loading transcript…</p>;
  else if (error && !messages.length) body = <p className="pane-empty">{error}</p>;
  else if (!messages.length) body = <p className="pane-empty">No messages recorded for this session.</p>;
  else
    body = (
      <AssistantTranscript
        key={sessionId}
        messages={messages}
        toolCalls={entry?.toolCalls}
        streamingText={streamingText}
        streamingThinking={streamingThinking}
        isStreaming={!!entry?.isStreaming}
        runStartedAt={entry?.runStartedAt ?? null}
        userLabel="Main agent"
        label={`Log of ${task.title}`}
        runs={entry?.runs}
        hasOlderMessages={!!entry?.hasOlderMessages}
        isLoadingOlderMessages={!!entry?.isLoadingOlderMessages}
        onLoadOlderMessages={loadOlder}
      />
    );

  return (
    <section className="task-transcript" aria-label={`Transcript for ${task.title}`}>
      <div className="drawer-header">
        <span className="drawer-title" title={task.title}>
          {task.title}
        </span>
        <span className={`status-pill${statusClass}`}>{statusLabel}</span>
        <button type="button" className="icon-button" aria-label="Close transcript" title="Close" onClick={onClose}>
          ×
        </button>
      </div>
      {task.assignedAgentDisplayName || sessionId ? (
        <div className="task-meta">
          {task.assignedAgentDisplayName ?? ""}
          {task.assignedAgentDisplayName && sessionId ? " · " : ""}
          {sessionId ? <span title={sessionId}>session {sessionId.slice(0, 8)}</span> : null}
        </div>
      ) : null}
      <div className="task-transcript-body">{body}</div>
    </section>
  );
}
