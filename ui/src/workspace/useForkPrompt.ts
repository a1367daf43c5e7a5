// Sends the prompt a forked workspace was forked with, once its snapshot is in.
import { useEffect, useRef } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { WorkspaceSnapshot } from "../bridge/types";
import { takeForkPrompt } from "../signals/pageSignals";
import { assistantStore } from "../stores/assistantStore";

export function useForkPrompt(
  workspaceId: string,
  snapshot: WorkspaceSnapshot | null,
  refresh: (showLoading: boolean) => Promise<void>,
  setError: (error: string) => void,
): void {
  const taken = useRef(new Set<string>());
  const shown = useRef(workspaceId);
  shown.current = workspaceId;
  useEffect(() => {
    if (!snapshot || snapshot.workspaceId !== workspaceId || taken.current.has(workspaceId)) return;
    const prompt = takeForkPrompt(workspaceId);
    if (!prompt) return;
    taken.current.add(workspaceId);
    const stillHere = () => shown.current === workspaceId;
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
  }, [snapshot, workspaceId, refresh, setError]);
}
