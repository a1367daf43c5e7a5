// Keeps which session the workspace's conversation shows, and the transcript's own calls on it.
import { useCallback } from "react";
import * as api from "../bridge/commands";
import type { WorkspaceSnapshot } from "../bridge/types";
import { assistantStore, useAssistantStore } from "../stores/assistantStore";
import { reportFailure } from "../layout/sessionEnded";
import { MESSAGE_PAGE_SIZE } from "./workspaceReads";


export function useWorkspaceSession(workspaceId: string, snapshot: WorkspaceSnapshot | null) {
  // The tab's session is bound as soon as a send answers, so the first message of a new
  // workspace shows at once; the snapshot's session serves until then.
  const tabSessionId = useAssistantStore((s) => s.activeSessionByTab[`workspace:${workspaceId}`] ?? null);
  const snapshotSessionId = snapshot && snapshot.workspaceId === workspaceId ? (snapshot.session?.id ?? null) : null;
  const sessionId = tabSessionId ?? snapshotSessionId;
  const session = useAssistantStore((s) => (sessionId ? s.sessions[sessionId] : undefined));
  const streamingText = useAssistantStore((s) => (sessionId ? s.streamingText[sessionId] : undefined));
  const streamingThinking = useAssistantStore((s) => (sessionId ? s.streamingThinking[sessionId] : undefined));

  const loadOlder = useCallback(async () => {
    if (!sessionId) return;
    const state = assistantStore.get().sessions[sessionId];
    if (!state || !state.hasOlderMessages || !state.olderMessageCursor || state.isLoadingOlderMessages) return;
    assistantStore.setOlderMessagesLoading(sessionId, true);
    try {
      const page = await api.assistantLoadSessionMessagesPage({
        sessionId,
        before: state.olderMessageCursor,
        limit: MESSAGE_PAGE_SIZE,
        includeAncestors: true,
      });
      assistantStore.prependMessagePage(sessionId, page.messages ?? [], page.toolCalls ?? [], page.nextCursor ?? null, !!page.hasMore, page.totalCount);
    } catch (e) {
      reportFailure("[Workspace] Failed to load older messages:", e);
      assistantStore.setOlderMessagesLoading(sessionId, false);
    }
  }, [sessionId]);

  const deleteQueued = useCallback(
    (messageId: string) => {
      if (!sessionId) return;
      api.assistantDeleteQueuedMessage(sessionId, messageId).catch((e) => reportFailure("[Workspace] Failed to delete queued message:", e));
    },
    [sessionId],
  );
  const editQueued = useCallback(
    (messageId: string, text: string) => {
      if (!sessionId) return;
      return api.assistantEditQueuedMessage(sessionId, messageId, text).catch((e) => reportFailure("[Workspace] Failed to edit queued message:", e));
    },
    [sessionId],
  );

  return { sessionId, session, streamingText, streamingThinking, loadOlder, deleteQueued, editQueued };
}
